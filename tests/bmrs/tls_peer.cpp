/*
 * Runs a TLS server on the loopback interface that accepts one connection and hands it to a test's
 * script on its own thread. PeerConnection gives the script blocking reads with deadlines:
 * ReadSome moves decrypted bytes into the frame decoder, and ReadFrame, Drain and WaitForClose are
 * loops around it. When the script returns, the peer shuts TLS down and closes the socket, so a
 * script that wants the connection kept open has to wait.
 */
#include "bmrs/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace voltarine::bmrs::testing {
namespace {

int Listen(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back, so parallel test
  // runs do not collide.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    throw std::runtime_error("test peer: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::uint16_t UnusedPort() {
  std::uint16_t port = 0;
  int fd = Listen(port);
  ::close(fd);
  return port;
}

// Returns 1 when bytes were added to the decoder, 0 when nothing usable came in time, and -1 when
// the connection ended or failed.
int PeerConnection::ReadSome(std::chrono::milliseconds timeout) {
  // Bytes that OpenSSL has already decrypted no longer show up on the socket, so polling for them
  // could wait for nothing.
  if (SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r == 0) return 0;
    if (r < 0) return -1;
  }
  char buf[16384];
  int n = SSL_read(ssl_, buf, sizeof buf);
  if (n <= 0) {
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ) return 0;  // a TLS record without application data
    return -1;
  }
  decoder_.Append(std::string_view(buf, static_cast<std::size_t>(n)));
  return 1;
}

std::optional<Frame> PeerConnection::ReadFrame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The decoder is asked first because an earlier read may have brought in more than one frame.
    auto next = decoder_.Next();
    if (!next) return std::nullopt;
    if (*next) return std::move(**next);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (ReadSome(left) < 0) return std::nullopt;
  }
}

void PeerConnection::Drain(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (ReadSome(left) < 0) return;
    // Complete frames are decoded and dropped, so they do not turn up in a later ReadFrame.
    while (true) {
      auto next = decoder_.Next();
      if (!next || !*next) break;
    }
  }
}

bool PeerConnection::WaitForClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Data that still arrives is read and ignored; a failed read is what counts as the close.
    if (ReadSome(left) < 0) return true;
  }
}

void PeerConnection::Write(std::string_view bytes) {
  SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
}

std::string PeerConnection::ServerName() const {
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name ? std::string(name) : std::string();
}

void PeerConnection::WriteFrame(const Frame& frame) {
  auto bytes = EncodeFrame(frame);
  if (bytes) Write(*bytes);
}

TlsPeer::TlsPeer(const TestPki& pki, Script script) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  BIO* certBio = BIO_new_mem_buf(pki.certPem.data(), static_cast<int>(pki.certPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(pki.keyPem.data(), static_cast<int>(pki.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  if (!cert || !key || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
    throw std::runtime_error("test peer: bad certificate or key");
  }
  // The context holds its own references to the certificate and key, so these can be released.
  X509_free(cert);
  EVP_PKEY_free(key);
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns.
  listenFd_ = Listen(port_);
  thread_ = std::thread([this, script = std::move(script)] {
    pollfd p{listenFd_, POLLIN, 0};
    // Gives up after 20 seconds, so Join cannot hang when a test never connects.
    if (::poll(&p, 1, 20000) <= 0) return;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      PeerConnection conn(ssl, fd);
      script(conn);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  });
}

void TlsPeer::Join() {
  if (thread_.joinable()) thread_.join();
}

TlsPeer::~TlsPeer() {
  // The thread uses listenFd_ and ctx_, so it has to finish before either is released.
  Join();
  ::close(listenFd_);
  SSL_CTX_free(ctx_);
}

}  // namespace voltarine::bmrs::testing
