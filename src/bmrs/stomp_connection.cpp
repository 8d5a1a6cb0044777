// STOMP 1.2 client connection; see stomp_connection.h for the contract.
#include "bmrs/stomp_connection.h"

#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/redact.h"

namespace voltarine::bmrs {
namespace {

using std::chrono::milliseconds;

// How often the I/O thread looks at the heart-beat clocks.
constexpr milliseconds kTick{100};

// The whole text must be one non-negative number that fits 64 bits: "10000" gives 10000, while "",
// " 5", "5 " and "-1" give nullopt. from_chars reads a minus sign, hence the check on v.
std::optional<std::int64_t> ParseMs(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// What an ERROR frame says: its message header, else its body. The broker
// may quote the credentials it refused: they never leave this function.
std::string ErrorText(const Frame& frame, const ConnectOptions& options) {
  std::string text(frame.Header("message"));
  if (text.empty()) text = frame.body;
  // Trimmed before the emptiness test, so a body of bare line ends also gets the fixed text below.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return "the broker sent an ERROR frame";
  return Redact(text, {options.login, options.passcode});
}

}  // namespace

// Turns the broker's "sx,sy" into our two timers: sx is how often it will send, sy how often it
// wants to hear from us. The offer only switches a direction on or off; the interval comes from
// the broker's number. With both directions offered, "0,20000" leaves readTimeout unset and
// derives sendEvery from 20000. A missing header gives the default timing, a malformed one an
// error that fails the handshake.
Result<HeartbeatTiming> NegotiateHeartbeat(const ConnectOptions& offer, std::string_view header) {
  HeartbeatTiming t;
  if (header.empty()) return t;
  std::size_t comma = header.find(',');
  if (comma == std::string_view::npos) return Failf("invalid heart-beat header {:?}", header);
  auto sx = ParseMs(header.substr(0, comma));
  auto sy = ParseMs(header.substr(comma + 1));
  if (!sx || !sy) return Failf("invalid heart-beat header {:?}", header);
  const std::int64_t margin = kHeartbeatMargin.count();
  if (offer.heartbeatSend.count() > 0 && *sy > 0) {
    // Sending a margin early keeps a late tick from looking like silence. An interval no longer
    // than the margin is used as it is, since the subtraction would give zero or less, which
    // OnTick takes as off.
    t.sendEvery = milliseconds(*sy > margin ? *sy - margin : *sy);
  }
  if (offer.heartbeatReceive.count() > 0 && *sx > 0) {
    t.readTimeout = milliseconds(*sx + margin);
  }
  return t;
}

// A steady clock, so that a change of the system time cannot cause a false read timeout.
std::int64_t StompConnection::NowMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

StompConnection::StompConnection(std::shared_ptr<TlsConnection> tls, const ConnectOptions& options)
    : tls_(std::move(tls)), options_(options), decoder_(options.limits) {}

// The TLS handlers hold weak pointers that no longer lock by now, so OnClosed cannot end the
// subscriptions for us: they are taken out under the lock and closed here.
StompConnection::~StompConnection() {
  Close();
  std::map<std::string, std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(mu_);
    subs.swap(subscriptions_);
  }
  for (auto& [id, sub] : subs) sub->Close();
}

// Sends CONNECT and blocks until OnFrame or OnClosed moves phase_ away from kConnecting, or
// options.timeout passes. Every failure closes the TLS connection before returning.
Result<std::shared_ptr<StompConnection>> StompConnection::Connect(std::shared_ptr<TlsConnection> tls,
                                                                  const ConnectOptions& options) {
  std::shared_ptr<StompConnection> conn(new StompConnection(tls, options));

  Frame connect{"CONNECT", {}, {}};
  connect.headers.emplace_back("host", options.host);
  connect.headers.emplace_back(
      "heart-beat", fmt::format("{},{}", options.heartbeatSend.count(), options.heartbeatReceive.count()));
  if (!options.login.empty() || !options.passcode.empty()) {
    connect.headers.emplace_back("login", options.login);
    connect.headers.emplace_back("passcode", options.passcode);
  }
  connect.headers.emplace_back("accept-version", options.acceptVersion);
  for (const auto& h : options.extraHeaders) connect.headers.push_back(h);
  auto bytes = EncodeFrame(connect);
  if (!bytes) {
    tls->Close();
    return Fail(bytes.error());
  }

  // CONNECT is written directly and not through WriteFrame, so the write clock has to be started
  // here, together with the read clock.
  conn->lastReadMs_ = conn->lastWriteMs_ = NowMs();
  // The connection owns tls_, and tls_ keeps these handlers: a shared pointer in them would form a
  // cycle and the destructor would never run.
  std::weak_ptr<StompConnection> weak = conn;
  const bool heartbeats = options.heartbeatSend.count() > 0 || options.heartbeatReceive.count() > 0;
  tls->Start(TlsConnection::Handlers{
      .onData = [weak](std::string_view b) { if (auto c = weak.lock()) c->OnData(b); },
      .onClosed = [weak](const Error& e) { if (auto c = weak.lock()) c->OnClosed(e); },
      .onTick = [weak] { if (auto c = weak.lock()) c->OnTick(); },
      .tickInterval = heartbeats ? kTick : milliseconds(0),
  });
  tls->Write(*bytes);

  std::unique_lock lock(conn->mu_);
  bool answered = conn->cv_.wait_for(lock, options.timeout, [&] { return conn->phase_ != Phase::kConnecting; });
  std::optional<Error> failure;
  if (!answered) {
    failure = Error("timed out waiting for CONNECTED");
  } else if (conn->phase_ != Phase::kConnected) {
    failure = conn->connectError_.value_or(Error("connection closed", ErrorKind::kLostConnection));
  }
  // Close() locks mu_ itself, so the lock must be released first.
  lock.unlock();
  if (failure) {
    conn->Close();
    return Fail(*failure);
  }
  return conn;
}

// Feeds the decoder and drains it before returning, as its Append requires. Bytes that cannot be
// framed end the connection, because the decoder yields nothing more after an error.
void StompConnection::OnData(std::string_view bytes) {
  lastReadMs_ = NowMs();
  decoder_.Append(bytes);
  while (true) {
    auto next = decoder_.Next();
    if (!next) {
      heartbeatsReceived_ = decoder_.heartbeats();
      FailConnection(Error(fmt::format("connection closed: {}", next.error().text()), ErrorKind::kLostConnection));
      return;
    }
    if (!*next) break;
    OnFrame(std::move(**next));
  }
  heartbeatsReceived_ = decoder_.heartbeats();
}

// The first frame settles the handshake: anything but an acceptable CONNECTED refuses it. Later
// frames are routed by command. mu_ is released before a subscription, the log or the TLS
// connection is called.
void StompConnection::OnFrame(Frame frame) {
  std::unique_lock lock(mu_);
  if (phase_ == Phase::kConnecting) {
    std::optional<Error> refusal;
    if (frame.command == "CONNECTED") {
      std::string version(frame.Header("version"));
      // STOMP 1.0 brokers send no version header.
      if (version.empty()) version = "1.0";
      if (version != "1.0" && version != "1.1" && version != "1.2") {
        refusal = Error(fmt::format("unsupported STOMP version {}", version));
      } else if (auto hb = NegotiateHeartbeat(options_, frame.Header("heart-beat")); !hb) {
        refusal = hb.error();
      } else {
        version_ = version;
        heartbeat_ = *hb;
        // Frames are decoded one at a time, so this already applies to the next frame, even when
        // it came in the same chunk as CONNECTED.
        decoder_.set_escaping(version != "1.0");
        phase_ = Phase::kConnected;
      }
    } else if (frame.command == "ERROR") {
      refusal = Error(ErrorText(frame, options_));
    } else {
      refusal = Error(fmt::format("unexpected {} frame before CONNECTED", frame.command));
    }
    if (refusal) {
      connectError_ = refusal;
      phase_ = Phase::kClosed;
    }
    cv_.notify_all();
    lock.unlock();
    if (refusal) tls_->Close();
    return;
  }

  if (frame.command == "MESSAGE") {
    auto it = subscriptions_.find(std::string(frame.Header("subscription")));
    if (it == subscriptions_.end()) return;  // delivery to it has ended
    // This copy keeps the subscription alive after the unlock, when OnClosed or the destructor may
    // empty the map.
    std::shared_ptr<Subscription> sub = it->second;
    lock.unlock();
    auto message = std::make_shared<Message>();
    message->headers = std::move(frame.headers);
    message->body = std::move(frame.body);
    message->refusal = std::move(frame.refusal);
    message->bodyLength = frame.bodyLength;
    // A weak reference: a message still queued does not keep the connection alive, and its Ack()
    // then fails with "connection closed".
    message->connection = weak_from_this();
    sub->Deliver(std::move(message));
  } else if (frame.command == "RECEIPT") {
    auto it = receipts_.find(std::string(frame.Header("receipt-id")));
    // A receipt that nobody waits for any more, such as one arriving after its timeout, is
    // ignored.
    if (it != receipts_.end()) {
      it->second = Ok();
      cv_.notify_all();
    }
  } else if (frame.command == "ERROR") {
    // An ERROR ends the connection: its message becomes the reason the
    // subscriptions are given. The connection is closed here rather than
    // left to the broker, which may keep it open: ActiveMQ answers an ACK it
    // does not expect (a message it dispatched twice to a durable
    // subscription) with an ERROR and keeps the other dispatch unacknowledged
    // for as long as the connection lasts; a new connection gets it again.
    std::string text = ErrorText(frame, options_);
    auto it = receipts_.find(std::string(frame.Header("receipt-id")));
    if (it != receipts_.end()) {
      it->second = Fail(text);
      cv_.notify_all();
    }
    // Set before the close, so that OnClosed reports the broker's text and not the transport's
    // reason.
    failure_ = Error(fmt::format("connection closed: {}", text), ErrorKind::kLostConnection);
    lock.unlock();
    Logf(LogLevel::kError, "STOMP broker error: {}", text);
    tls_->Close();
  }
}

// Checks silence first, then whether a heart-beat is due. It goes on during a disconnect, so a
// broker that falls silent also ends the wait for the receipt. With a 100 ms tick, a heart-beat
// can go out about that much late.
void StompConnection::OnTick() {
  const std::int64_t now = NowMs();
  if (tls_->ReadingPaused()) lastReadMs_ = now;  // unread bytes wait in the socket: not silence
  HeartbeatTiming hb;
  {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kConnected && phase_ != Phase::kDisconnecting) return;
    hb = heartbeat_;
  }
  if (hb.readTimeout.count() > 0 && now - lastReadMs_.load() > hb.readTimeout.count()) {
    FailConnection(Error("read timeout", ErrorKind::kReadTimeout));
    return;
  }
  if (hb.sendEvery.count() > 0 && now - lastWriteMs_.load() >= hb.sendEvery.count()) {
    lastWriteMs_ = now;
    tls_->Write("\n");
  }
}

void StompConnection::FailConnection(const Error& why) {
  {
    std::lock_guard lock(mu_);
    // The first reason is kept, except that a read timeout replaces an earlier one.
    if (!failure_ || why.kind() == ErrorKind::kReadTimeout) failure_ = why;
  }
  // Closes tls_ directly and not through Close(), which would set closedLocally_ and make OnClosed
  // end the subscriptions without the error.
  tls_->Close();
}

// The end of the connection, whoever caused it. A recorded failure_ takes precedence over the
// transport's reason; it goes to a pending Connect, to unanswered receipts and to the
// subscriptions. After a local close the subscriptions are closed without an error.
void StompConnection::OnClosed(const Error& reason) {
  std::map<std::string, std::shared_ptr<Subscription>> subs;
  Error error = reason;
  bool local;
  {
    std::lock_guard lock(mu_);
    if (failure_) error = *failure_;
    if (phase_ == Phase::kConnecting && !connectError_) connectError_ = error;
    phase_ = Phase::kClosed;
    local = closedLocally_;
    for (auto& [id, outcome] : receipts_) {
      // Outcomes already received stay; the others are filled in so that WaitReceipt wakes now and
      // not at its timeout.
      if (!outcome) outcome = Fail(error);
    }
    subs.swap(subscriptions_);
    cv_.notify_all();
  }
  for (auto& [id, sub] : subs) {
    if (local) {
      sub->Close();
    } else {
      sub->Fail(error);
    }
  }
}

// The caller holds writeMu_. Ok means that tls_ accepted the bytes, not that the broker has
// handled them.
Status StompConnection::WriteFrame(const Frame& frame) {
  auto bytes = EncodeFrame(frame);
  if (!bytes) return Fail(bytes.error());
  if (!tls_->Write(*bytes)) return Fail(ErrorKind::kLostConnection, "connection closed");
  lastWriteMs_ = NowMs();
  return Ok();
}

// Returns once SUBSCRIBE is written, without waiting for an answer: a broker's refusal arrives
// later as an ERROR frame and fails the subscription through OnClosed.
Result<std::shared_ptr<Subscription>> StompConnection::Subscribe(const std::string& destination,
                                                                 const std::string& ackMode,
                                                                 const std::string& id,
                                                                 const Headers& extraHeaders) {
  Frame frame{"SUBSCRIBE", {{"destination", destination}, {"ack", ackMode}, {"id", id}}, {}};
  for (const auto& h : extraHeaders) frame.headers.push_back(h);
  auto sub = std::make_shared<Subscription>(id, destination, Subscription::FlowControl{
      .pause = [sw = tls_->ReadSwitch()] { sw(false); },
      .resume = [sw = tls_->ReadSwitch()] { sw(true); },
  });
  // Lock order is writeMu_, then mu_, here as in Acknowledge and Disconnect; reversing it in one
  // place could deadlock.
  std::lock_guard order(writeMu_);
  {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kConnected) return Fail(ErrorKind::kLostConnection, "connection closed");
    if (subscriptions_.contains(id)) return Failf("subscription id {:?} is already in use", id);
    // Registered before the frame is written, since OnFrame drops messages for an unknown id and
    // the first one may arrive before WriteFrame returns.
    subscriptions_.emplace(id, sub);
  }
  if (auto s = WriteFrame(frame); !s) {
    std::lock_guard lock(mu_);
    subscriptions_.erase(id);
    return Fail(s.error());
  }
  return sub;
}

// Expects mu_ held and the id already in receipts_, entered before the frame was sent; otherwise a
// quick answer would be dropped. The outcome comes from a RECEIPT, an ERROR naming this receipt,
// or OnClosed. The entry is erased in each case.
Status StompConnection::WaitReceipt(std::unique_lock<std::mutex>& lock, const std::string& id,
                                    milliseconds timeout) {
  bool done = cv_.wait_for(lock, timeout, [&] { return receipts_[id].has_value(); });
  Status out = done ? *receipts_[id] : Status(Fail("timed out waiting for the receipt"));
  receipts_.erase(id);
  return out;
}

Status StompConnection::Acknowledge(std::string_view command, std::string_view ackId) {
  if (ackId.empty()) return Failf("cannot {} a message without an ack header", command);
  Frame frame{std::string(command), {{"id", std::string(ackId)}}, {}};
  // Under writeMu_ so that no acknowledgement can follow a DISCONNECT on the wire.
  std::lock_guard order(writeMu_);
  {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kConnected) return Fail(ErrorKind::kLostConnection, "connection closed");
  }
  return WriteFrame(frame);
}

Status StompConnection::Ack(std::string_view ackId) { return Acknowledge("ACK", ackId); }
Status StompConnection::Nack(std::string_view ackId) { return Acknowledge("NACK", ackId); }

// Announces the end, waits for the broker's receipt and closes. The receipt shows that the broker
// has processed the frames sent before it, acknowledgements included. Close() runs on every path,
// also when the connection was already gone.
Status StompConnection::Disconnect(milliseconds timeout) {
  Status out = Ok();
  std::unique_lock order(writeMu_);
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kConnected) {
      out = Fail(ErrorKind::kLostConnection, "connection closed");
    } else {
      // From here Subscribe and Acknowledge fail, so DISCONNECT is the last frame written.
      phase_ = Phase::kDisconnecting;
      // Set before writing, because the broker may close right after its receipt, and that must
      // not reach the subscriptions as a lost connection.
      closedLocally_ = true;
      id = fmt::format("disconnect-{}", nextReceipt_++);
      receipts_.emplace(id, std::nullopt);
    }
  }
  if (!id.empty()) {
    Status written = WriteFrame(Frame{"DISCONNECT", {{"receipt", id}}, {}});
    // Released before the wait, so that other callers fail at once on phase_ instead of blocking
    // for up to the timeout.
    order.unlock();
    std::unique_lock lock(mu_);
    if (!written) {
      receipts_.erase(id);
      out = written;
    } else {
      out = WaitReceipt(lock, id, timeout);
    }
  } else {
    order.unlock();
  }
  Close();
  return out;
}

// Marks the close as local before starting it, so that OnClosed sees the mark. phase_ is left
// alone here: OnClosed sets it to kClosed.
void StompConnection::Close() {
  {
    std::lock_guard lock(mu_);
    closedLocally_ = true;
  }
  tls_->Close();
}

std::string StompConnection::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

HeartbeatTiming StompConnection::heartbeat() const {
  std::lock_guard lock(mu_);
  return heartbeat_;
}

bool StompConnection::readingPaused() const { return tls_->ReadingPaused(); }

// Already false while Disconnect waits for its receipt.
bool StompConnection::connected() const {
  std::lock_guard lock(mu_);
  return phase_ == Phase::kConnected;
}

}  // namespace voltarine::bmrs
