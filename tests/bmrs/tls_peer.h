// A scripted STOMP broker for tests: a TLS server on 127.0.0.1 (port from
// the OS) that accepts one client and runs a script against it, for what a
// real broker cannot be made to do (exact frames on the wire, a wrong
// version, silence, a connection cut mid-frame, malformed frames).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bmrs/frame.h"
#include "bmrs/test_pki.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace voltarine::bmrs::testing {

// The accepted client, as the script sees it.
class PeerConnection {
 public:
  PeerConnection(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  // The next frame from the client within the timeout; nullopt on timeout,
  // end of stream or a decoding error.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Bytes read that were not frames (heart-beats) are counted here.
  std::uint64_t heartbeats() const { return decoder_.heartbeats(); }
  // Reads (and counts heart-beats) for this long, ignoring frames.
  void Drain(std::chrono::milliseconds duration);
  // True when the client closed the connection within the timeout.
  bool WaitForClose(std::chrono::milliseconds timeout);
  void Write(std::string_view bytes);
  void WriteFrame(const Frame& frame);
  // The server name the client sent (SNI); empty when none.
  std::string ServerName() const;

 private:
  // 1: bytes read, 0: timeout, -1: closed or failed.
  int ReadSome(std::chrono::milliseconds timeout);
  SSL* ssl_;
  int fd_;
  FrameDecoder decoder_;
};

class TlsPeer {
 public:
  using Script = std::function<void(PeerConnection&)>;
  // Listens at once; the script runs on a thread of the peer once a client
  // has connected and the handshake is done. The connection is closed when
  // the script returns.
  TlsPeer(const TestPki& pki, Script script);
  ~TlsPeer();  // waits for the script
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the script to finish.
  void Join();

 private:
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A TCP port on 127.0.0.1 that nothing listens on (just released by the OS).
std::uint16_t UnusedPort();

}  // namespace voltarine::bmrs::testing
