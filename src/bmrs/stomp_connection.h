// A STOMP 1.2 client connection over a TLS connection.
//
// Connect sends CONNECT (headers in a fixed order: host, heart-beat, login
// and passcode when either is set, accept-version, then the extra headers)
// and waits for the broker's answer: CONNECTED with version 1.0, 1.1 or 1.2
// (none given counts as 1.0) succeeds; an ERROR fails with its message; any
// other version fails with "unsupported STOMP version ...".
//
// Heart-beats, from the CONNECTED frame's heart-beat header "sx,sy": the
// broker's silence is tolerated for sx + 5 s, after which the connection is
// reported lost with "read timeout"; the client sends an end-of-line after
// sy (less 5 s when longer than 5 s) without other output. A 0 on either
// side, ours or the broker's, switches that direction off.
//
// Received MESSAGE frames go, in order, to the subscription named by their
// subscription header (frames for unknown subscriptions are dropped). When
// the connection is lost, every open subscription receives one message whose
// error is set ("connection closed", "connection closed: <why>" when the
// broker sent an ERROR or a frame could not be read, or "read timeout"),
// then its delivery ends.
//
// Thread safety: every operation may be called from any thread, including
// Ack/Nack while another thread reads a subscription. Frames are written in
// the order the calls were made. The connection's own I/O thread reads,
// writes and keeps the heart-beats.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bmrs/frame.h"
#include "bmrs/message.h"
#include "bmrs/subscription.h"
#include "bmrs/transport.h"
#include "core/result.h"

namespace voltarine::bmrs {

// How long the client waits for the other side by default.
inline constexpr std::chrono::milliseconds kHeartbeatMargin{5000};

struct ConnectOptions {
  std::string host = "default";  // the host header
  std::string login;
  std::string passcode;
  std::string acceptVersion = "1.2";
  std::chrono::milliseconds heartbeatSend{0};     // what we offer to send
  std::chrono::milliseconds heartbeatReceive{0};  // what we want to receive
  Headers extraHeaders;
  std::chrono::milliseconds timeout{30000};  // wait for CONNECTED
  FrameLimits limits;
};

// The negotiated heart-beat timing; zero means off.
struct HeartbeatTiming {
  std::chrono::milliseconds sendEvery{0};
  std::chrono::milliseconds readTimeout{0};
};

// The timing that results from our offer and the CONNECTED frame's header
// value; an error when the value is not "<number>,<number>".
[[nodiscard]] Result<HeartbeatTiming> NegotiateHeartbeat(const ConnectOptions& offer,
                                                         std::string_view connectedHeader);

class StompConnection : public Acknowledger, public std::enable_shared_from_this<StompConnection> {
 public:
  // Takes over the TLS connection (closes it on failure). Errors: the
  // broker's ERROR message, "unsupported STOMP version ...", "connection
  // closed", "timed out waiting for CONNECTED", or an encoding error.
  [[nodiscard]] static Result<std::shared_ptr<StompConnection>> Connect(
      std::shared_ptr<TlsConnection> tls, const ConnectOptions& options);

  ~StompConnection() override;
  StompConnection(const StompConnection&) = delete;
  StompConnection& operator=(const StompConnection&) = delete;

  // Sends SUBSCRIBE (destination, ack, id, then the extra headers) and
  // returns the subscription that receives its messages. No receipt is
  // asked for: a refusal arrives as an ERROR, which ends the connection.
  [[nodiscard]] Result<std::shared_ptr<Subscription>> Subscribe(const std::string& destination,
                                                                const std::string& ackMode,
                                                                const std::string& id,
                                                                const Headers& extraHeaders = {});

  // ACK / NACK of one message by the value of its ack header.
  [[nodiscard]] Status Ack(std::string_view ackId) override;
  [[nodiscard]] Status Nack(std::string_view ackId) override;

  // Sends DISCONNECT with a receipt header and waits up to timeout for the
  // RECEIPT (every frame sent before has then reached the broker), or for
  // the connection to end; then closes the connection. Subscriptions end
  // without an error message.
  [[nodiscard]] Status Disconnect(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Drops the connection at once; subscriptions end without an error message.
  void Close();

  // The protocol version the broker chose ("1.0", "1.1" or "1.2").
  std::string version() const;
  HeartbeatTiming heartbeat() const;
  // False once the connection has ended or a DISCONNECT has been sent.
  bool connected() const;

  // Heart-beats received from the broker on this connection.
  std::uint64_t heartbeatsReceived() const { return heartbeatsReceived_.load(); }
  // True while the connection has stopped reading from the broker because a
  // subscription's reader is behind (its backlog is full).
  bool readingPaused() const;

 private:
  enum class Phase { kConnecting, kConnected, kDisconnecting, kClosed };

  StompConnection(std::shared_ptr<TlsConnection> tls, const ConnectOptions& options);

  // I/O thread.
  void OnData(std::string_view bytes);
  void OnFrame(Frame frame);
  void OnTick();
  void OnClosed(const Error& reason);
  void FailConnection(const Error& why);  // ends the connection with this reason

  // Encodes and queues a frame; may wait for room in the write buffer, so
  // it is called with writeMu_ held and mu_ not held.
  [[nodiscard]] Status WriteFrame(const Frame& frame);
  [[nodiscard]] Status Acknowledge(std::string_view command, std::string_view ackId);
  [[nodiscard]] Status WaitReceipt(std::unique_lock<std::mutex>& lock, const std::string& id,
                                   std::chrono::milliseconds timeout);
  static std::int64_t NowMs();

  // Constant after construction.
  const std::shared_ptr<TlsConnection> tls_;
  const ConnectOptions options_;

  // I/O thread only.
  FrameDecoder decoder_;

  std::atomic<std::int64_t> lastReadMs_{0};
  std::atomic<std::int64_t> lastWriteMs_{0};
  std::atomic<std::uint64_t> heartbeatsReceived_{0};

  // Held while a caller queues a frame: keeps the order of frames from
  // different threads (no ACK after DISCONNECT). Never taken by the I/O
  // thread, which may therefore go on reading while a writer waits for room.
  std::mutex writeMu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // phase or receipts changed
  Phase phase_ = Phase::kConnecting;                            // guarded by mu_
  std::optional<Error> connectError_;                           // guarded by mu_
  std::optional<Error> failure_;                                // guarded by mu_: why it ended
  bool closedLocally_ = false;                                  // guarded by mu_
  std::string version_;                                         // guarded by mu_
  HeartbeatTiming heartbeat_;                                   // guarded by mu_
  std::map<std::string, std::shared_ptr<Subscription>> subscriptions_;  // guarded by mu_
  std::map<std::string, std::optional<Status>> receipts_;      // guarded by mu_: id -> outcome
  std::uint64_t nextReceipt_ = 1;                               // guarded by mu_
};

}  // namespace voltarine::bmrs
