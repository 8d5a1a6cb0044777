// The TLS byte stream under a STOMP connection, on Boost.Asio and OpenSSL.
// This is the only file of the client that includes Asio; everything above
// it (framing, heart-beats, subscriptions) works on plain callbacks.
#include "bmrs/transport.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

// Asio's inlined internals trip these two warnings under g++ 12.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <openssl/x509_vfy.h>

#include "core/scheduling.h"

namespace voltarine::bmrs {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct TlsConnection::Impl : std::enable_shared_from_this<TlsConnection::Impl> {
  asio::io_context io{1};
  ssl::context ctx{ssl::context::tls_client};
  std::optional<ssl::stream<tcp::socket>> stream;
  asio::steady_timer tick{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::atomic<std::thread::id> ioThread{};
  std::string remote;

  // I/O thread only.
  Handlers handlers;
  std::array<char, 64 * 1024> readBuf{};
  std::string inflight;
  bool reading = false;
  bool endReported = false;

  std::atomic<bool> paused{false};

  std::mutex mu;           // guards the two below
  std::condition_variable room;  // pending has room again, or the connection ended
  std::string pending;     // bytes queued by Write, not yet handed to the socket
  bool writing = false;    // a write pass is scheduled or in flight
  std::atomic<bool> ended{false};

  // Runs fn on the I/O thread unless the connection has ended. Checked and
  // posted under mu: End() sets ended under mu before it lets the I/O thread
  // run out of work, so a posted handler always runs (and releases us).
  template <typename F>
  bool PostIfOpen(F&& fn) {
    std::lock_guard lock(mu);
    if (ended) return false;
    asio::post(io, std::forward<F>(fn));
    return true;
  }

  void DoRead() {
    if (endReported || reading || paused.load()) return;
    reading = true;
    stream->async_read_some(asio::buffer(readBuf), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->reading = false;
      if (self->endReported) return;
      if (ec) {
        bool eof = ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                   ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
        self->End(Error(eof ? std::string("connection closed") : fmt::format("connection closed: {}", ec.message()),
                        ErrorKind::kLostConnection));
        return;
      }
      if (self->handlers.onData) self->handlers.onData(std::string_view(self->readBuf.data(), n));
      self->DoRead();
    });
  }

  void DoWrite() {
    {
      std::lock_guard lock(mu);
      if (endReported) return;
      inflight.swap(pending);
      pending.clear();
      room.notify_all();
      if (inflight.empty()) {
        writing = false;
        return;
      }
    }
    asio::async_write(*stream, asio::buffer(inflight), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->endReported) return;
      if (ec) {
        self->End(Error(fmt::format("connection closed: {}", ec.message()), ErrorKind::kLostConnection));
        return;
      }
      self->inflight.clear();
      self->DoWrite();
    });
  }

  void ArmTick() {
    if (handlers.tickInterval.count() <= 0) return;
    tick.expires_after(handlers.tickInterval);
    tick.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->endReported) return;
      if (self->handlers.onTick) self->handlers.onTick();
      self->ArmTick();
    });
  }

  // Reports the end once, releases the socket and lets the I/O thread finish.
  void End(const Error& reason) {
    if (endReported) return;
    endReported = true;
    {
      std::lock_guard lock(mu);
      ended = true;
      pending.clear();
      room.notify_all();
    }
    tick.cancel();
    error_code ignored;
    stream->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream->lowest_layer().close(ignored);
    // The handlers may be running further up this stack (End called from
    // onData): they are released by a handler of their own, after this one.
    auto h = std::make_shared<Handlers>(std::move(handlers));
    handlers = {};
    if (h->onClosed) h->onClosed(reason);
    asio::post(io, [h] {});
    guard.reset();
  }
};

namespace {

bool IsIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

TlsConnection::TlsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<TlsConnection>> TlsConnection::Dial(const std::string& host, std::uint16_t port,
                                                           std::chrono::milliseconds timeout) {
  auto impl = std::make_shared<Impl>();
  error_code ec;
  impl->ctx.set_default_verify_paths(ec);
  if (ec) return Failf("loading the trusted roots: {}", ec.message());
  impl->ctx.set_verify_mode(ssl::verify_peer);
  impl->stream.emplace(impl->io, impl->ctx);
  impl->stream->set_verify_callback(ssl::host_name_verification(host));
  if (!IsIpAddress(host) && SSL_set_tlsext_host_name(impl->stream->native_handle(), host.c_str()) != 1) {
    return Failf("setting the TLS server name {}", host);
  }

  // The whole set-up runs on the caller's thread; the I/O thread starts later.
  std::optional<std::string> failure;
  bool timedOut = false;
  tcp::resolver resolver(impl->io);
  asio::steady_timer deadline(impl->io);
  const std::string address = fmt::format("{}:{}", host, port);
  deadline.expires_after(timeout);
  deadline.async_wait([&](error_code e) {
    if (e) return;
    timedOut = true;
    resolver.cancel();
    error_code ignored;
    impl->stream->lowest_layer().close(ignored);
  });
  auto fail = [&](std::string text) {
    failure = timedOut ? fmt::format("{}: timed out after {} ms", address, timeout.count()) : std::move(text);
    deadline.cancel();
  };
  resolver.async_resolve(host, std::to_string(port), [&](error_code e, tcp::resolver::results_type results) {
    if (e) return fail(fmt::format("lookup {}: {}", host, e.message()));
    asio::async_connect(impl->stream->lowest_layer(), results, [&](error_code e2, const tcp::endpoint&) {
      if (e2) return fail(fmt::format("dial tcp {}: {}", address, e2.message()));
      impl->stream->async_handshake(ssl::stream_base::client, [&](error_code e3) {
        if (e3) {
          long verify = SSL_get_verify_result(impl->stream->native_handle());
          if (verify != X509_V_OK) {
            return fail(fmt::format("tls handshake with {}: certificate verify failed: {}", address,
                                    X509_verify_cert_error_string(verify)));
          }
          return fail(fmt::format("tls handshake with {}: {}", address, e3.message()));
        }
        deadline.cancel();
      });
    });
  });
  impl->io.run();
  impl->io.restart();
  if (failure) return Fail(*failure);

  tcp::endpoint peer = impl->stream->lowest_layer().remote_endpoint(ec);
  if (!ec) impl->remote = peer.address().to_string();
  return std::shared_ptr<TlsConnection>(new TlsConnection(std::move(impl)));
}

TlsConnection::~TlsConnection() {
  Close();
  std::lock_guard lock(threadMu_);
  if (thread_.joinable()) {
    // Only when the last owner lets go inside a handler: the I/O thread
    // finishes on its own and keeps its state alive until then.
    if (OnIoThread()) thread_.detach(); else thread_.join();
  }
}

const std::string& TlsConnection::RemoteAddress() const { return impl_->remote; }

void TlsConnection::Start(Handlers handlers) {
  std::lock_guard lock(threadMu_);
  if (thread_.joinable() || impl_->ended) return;
  impl_->handlers = std::move(handlers);
  impl_->guard.emplace(impl_->io.get_executor());
  thread_ = std::thread([impl = impl_] {
    impl->ioThread = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), "stomp-io");  // shows in top -H and /proc
    // Woken for every ACK written and every read; it can wait for a free CPU
    // rather than interrupt the thread that acknowledges.
    (void)RunAsBatchThread();  // without it the thread only runs as before
    impl->DoRead();
    impl->ArmTick();
    impl->io.run();
  });
}

bool TlsConnection::Write(std::string_view bytes) {
  std::unique_lock lock(impl_->mu);
  if (!OnIoThread()) {
    impl_->room.wait(lock, [&] { return impl_->ended || impl_->pending.size() < kMaxQueuedBytes; });
  }
  if (impl_->ended) return false;
  impl_->pending.append(bytes);
  if (!impl_->writing) {
    impl_->writing = true;
    asio::post(impl_->io, [impl = impl_] { impl->DoWrite(); });
  }
  return true;
}

void TlsConnection::PauseReading() { impl_->paused = true; }

void TlsConnection::ResumeReading() {
  if (!impl_->paused.exchange(false)) return;
  impl_->PostIfOpen([impl = impl_] { impl->DoRead(); });
}

bool TlsConnection::ReadingPaused() const { return impl_->paused.load(); }

std::function<void(bool)> TlsConnection::ReadSwitch() const {
  return [impl = impl_](bool read) {
    if (!read) {
      impl->paused = true;
    } else if (impl->paused.exchange(false)) {
      impl->PostIfOpen([impl] { impl->DoRead(); });
    }
  };
}

bool TlsConnection::OnIoThread() const { return impl_->ioThread.load() == std::this_thread::get_id(); }

void TlsConnection::Close() {
  if (OnIoThread()) {
    impl_->End(Error("connection closed locally", ErrorKind::kLostConnection));
    return;
  }
  std::lock_guard lock(threadMu_);
  if (!thread_.joinable()) {
    // Never started: no I/O thread, nothing in flight.
    impl_->ended = true;
    error_code ignored;
    impl_->stream->lowest_layer().close(ignored);
    return;
  }
  impl_->PostIfOpen([impl = impl_] { impl->End(Error("connection closed locally", ErrorKind::kLostConnection)); });
  thread_.join();
}

}  // namespace voltarine::bmrs
