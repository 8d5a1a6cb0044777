// A TLS connection over TCP with its own I/O thread: the byte stream under
// a STOMP connection.
//
// Dial resolves the host, connects, and completes the TLS handshake with the
// TLS client's defaults: the peer's certificate is checked against the
// system's trusted roots (OpenSSL's default verify paths, so SSL_CERT_FILE
// and SSL_CERT_DIR apply) and must name the host; the host is sent as SNI
// unless it is an IP address; no client certificate; default protocol
// versions and cipher suites.
//
// After Start, received bytes, a periodic tick and the end of the stream are
// reported through the handlers, always on the connection's own I/O thread
// and never concurrently. The end is reported exactly once, whatever caused
// it (peer, error or Close). Write, PauseReading, ResumeReading and Close may
// be called from any thread. Writes go out in the order they were made.
// The I/O thread runs as a batch thread (core/scheduling.h): woken by a
// write or a read, it waits for a free CPU rather than pre-empt the thread
// that is running, so a write may leave a few milliseconds later on a busy
// machine.
//
// Ownership: the caller holds the connection; destroying it closes it. The
// I/O thread keeps its own state alive until it has finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.h"

namespace voltarine::bmrs {

class TlsConnection {
 public:
  struct Handlers {
    std::function<void(std::string_view bytes)> onData;
    std::function<void(const Error& reason)> onClosed;
    std::function<void()> onTick;
    std::chrono::milliseconds tickInterval{0};  // 0: no ticks
  };

  // Connects and completes the handshake within timeout. Errors: the
  // resolver's, the TCP connect's or the handshake's text (a certificate
  // that does not verify names the reason).
  [[nodiscard]] static Result<std::shared_ptr<TlsConnection>> Dial(
      const std::string& host, std::uint16_t port,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // The peer's IP address without the port; empty when it cannot be had.
  const std::string& RemoteAddress() const;

  // Starts reading; call once.
  void Start(Handlers handlers);

  // Queues bytes for sending; false when the connection has ended. Off the
  // I/O thread, waits while more than kMaxQueuedBytes are queued (the peer
  // reads slower than we write); on it, never waits.
  bool Write(std::string_view bytes);
  static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

  // Stops and restarts reading from the socket (flow control: unread bytes
  // wait in the kernel and the peer slows down). Writes and ticks go on.
  void PauseReading();
  void ResumeReading();
  bool ReadingPaused() const;

  // A switch for the two above (true: read) that holds only the I/O state,
  // not this object: safe to keep in objects that outlive the connection.
  std::function<void(bool read)> ReadSwitch() const;

  // Ends the connection (TLS close_notify, briefly awaited, then the socket).
  // Idempotent. When not called on the I/O thread, returns after it ended.
  void Close();

  // True on the connection's I/O thread.
  bool OnIoThread() const;

  struct Impl;

 private:
  explicit TlsConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::mutex threadMu_;  // guards thread_
  std::thread thread_;   // the I/O thread, once started
};

}  // namespace voltarine::bmrs
