/*
 * Sends STOMP frames from the caller's thread while the TLS connection's thread decodes the
 * answers. The two sides meet in connected_, ended_ and receipts_, which OnData and OnEnd change
 * under mu_ before waking the waiter through cv_. Connect and WaitFor sleep until the answer they
 * need or an end has been recorded, and success wins if both are there.
 */
#include "bmrs/stomp_publisher.h"

#include <fmt/format.h>

namespace voltarine::testing {

using bmrs::Frame;

Result<std::unique_ptr<StompPublisher>> StompPublisher::Connect(std::shared_ptr<bmrs::TlsConnection> tls,
                                                                const Options& options) {
  std::unique_ptr<StompPublisher> publisher(new StompPublisher(std::move(tls)));
  StompPublisher* p = publisher.get();
  // The handlers keep a raw pointer to the publisher. It stays valid because the object is on the
  // heap and its destructor closes the connection first.
  p->tls_->Start(bmrs::TlsConnection::Handlers{
      .onData = [p](std::string_view bytes) { p->OnData(bytes); },
      .onClosed = [p](const Error& why) { p->OnEnd(why); },
      .onTick = {},
      .tickInterval = std::chrono::milliseconds(0),
  });
  Frame connect{"CONNECT",
                {{"host", options.host},
                 {"heart-beat", "0,0"},
                 {"login", options.login},
                 {"passcode", options.passcode},
                 {"accept-version", "1.2"}},
                {}};
  for (const auto& h : options.extraHeaders) connect.headers.push_back(h);
  if (Status written = p->Write(connect); !written) return Fail(written.error());
  // Declared after publisher, so an early return releases the mutex before the destructor closes
  // the connection, whose handlers take the same mutex.
  std::unique_lock lock(p->mu_);
  if (!p->cv_.wait_for(lock, options.timeout, [p] { return p->connected_ || p->ended_; })) {
    return Fail("timed out waiting for CONNECTED");
  }
  if (!p->connected_) return Fail(*p->ended_);
  lock.unlock();
  return publisher;
}

StompPublisher::~StompPublisher() { tls_->Close(); }  // the handlers run no more once it returns

void StompPublisher::OnData(std::string_view bytes) {
  decoder_.Append(bytes);
  // One chunk may hold several frames or just part of one, so decoding goes on until the decoder
  // asks for more bytes.
  while (true) {
    auto next = decoder_.Next();
    if (!next) {
      OnEnd(next.error());
      return;
    }
    if (!*next) return;
    const Frame& frame = **next;
    std::lock_guard lock(mu_);
    if (frame.command == "CONNECTED") {
      connected_ = true;
    } else if (frame.command == "RECEIPT") {
      receipts_.emplace(frame.Header("receipt-id"));
    } else if (frame.command == "ERROR") {
      // The first reason is kept, so the close that follows an ERROR does not hide the broker's
      // message.
      if (!ended_) ended_ = Error(fmt::format("broker error: {}", frame.Header("message")));
    }
    cv_.notify_all();
  }
}

void StompPublisher::OnEnd(const Error& why) {
  std::lock_guard lock(mu_);
  if (!ended_) ended_ = Error(fmt::format("connection closed: {}", why.text()));
  cv_.notify_all();
}

Status StompPublisher::Write(const Frame& frame) {
  auto bytes = bmrs::EncodeFrame(frame);
  if (!bytes) return Fail(bytes.error());
  if (!tls_->Write(*bytes)) return Fail("connection closed");
  return Ok();
}

Status StompPublisher::WaitFor(const std::string& receipt, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return receipts_.contains(receipt) || ended_; })) {
    return Fail("timed out waiting for the receipt");
  }
  if (!receipts_.contains(receipt)) return Fail(*ended_);
  receipts_.erase(receipt);
  return Ok();
}

Status StompPublisher::Send(Frame frame, std::chrono::milliseconds receiptWait) {
  std::string receipt;
  if (receiptWait.count() > 0) {
    // Both kinds of receipt share the counter: a first Send that waits uses "receipt-1", and a
    // Disconnect after it "disconnect-2".
    receipt = fmt::format("receipt-{}", nextReceipt_++);
    frame.headers.emplace_back("receipt", receipt);
  }
  if (Status written = Write(frame); !written) return written;
  return receipt.empty() ? Ok() : WaitFor(receipt, receiptWait);
}

Status StompPublisher::Disconnect(std::chrono::milliseconds timeout) {
  const std::string receipt = fmt::format("disconnect-{}", nextReceipt_++);
  Status out = Write(Frame{"DISCONNECT", {{"receipt", receipt}}, {}});
  if (out) out = WaitFor(receipt, timeout);
  // Runs even when the write or the wait failed, so the connection is closed whatever status is
  // returned.
  tls_->Close();
  return out;
}

}  // namespace voltarine::testing
