// A STOMP publisher over TLS for the tests, the tools and the benchmarks:
// the side the BMRS push service plays (SEND frames to a destination), which
// the program itself never does.
//
// Connect sends CONNECT (host, login, passcode, accept-version 1.2, no
// heart-beats, then the extra headers) and waits for CONNECTED; an ERROR
// fails with its message. Send writes one frame; with a receipt wait above
// zero it adds a receipt header and waits for the broker's RECEIPT (frames
// are processed in order, so every frame before it has then arrived).
// Disconnect sends DISCONNECT with a receipt, waits for it and closes.
//
// One thread at a time; the TLS connection's own thread reads the answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "bmrs/frame.h"
#include "bmrs/transport.h"
#include "core/result.h"

namespace voltarine::testing {

class StompPublisher {
 public:
  struct Options {
    std::string host = "default";  // the host header
    std::string login;
    std::string passcode;
    bmrs::Headers extraHeaders;  // added to CONNECT, for example client-id
    std::chrono::milliseconds timeout{30000};  // wait for CONNECTED
  };

  [[nodiscard]] static Result<std::unique_ptr<StompPublisher>> Connect(std::shared_ptr<bmrs::TlsConnection> tls,
                                                                       const Options& options);
  ~StompPublisher();
  StompPublisher(const StompPublisher&) = delete;
  StompPublisher& operator=(const StompPublisher&) = delete;

  [[nodiscard]] Status Send(bmrs::Frame frame, std::chrono::milliseconds receiptWait = {});
  [[nodiscard]] Status Disconnect(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  explicit StompPublisher(std::shared_ptr<bmrs::TlsConnection> tls) : tls_(std::move(tls)) {}
  void OnData(std::string_view bytes);  // the TLS connection's thread
  void OnEnd(const Error& why);         // the TLS connection's thread
  [[nodiscard]] Status Write(const bmrs::Frame& frame);
  [[nodiscard]] Status WaitFor(const std::string& receipt, std::chrono::milliseconds timeout);

  const std::shared_ptr<bmrs::TlsConnection> tls_;
  bmrs::FrameDecoder decoder_;  // the TLS connection's thread only

  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;               // guarded by mu_
  std::optional<Error> ended_;           // guarded by mu_: an ERROR, or the connection's end
  std::set<std::string> receipts_;       // guarded by mu_: receipt ids received
  std::uint64_t nextReceipt_ = 1;
};

}  // namespace voltarine::testing
