/*
 * Builds the link in layers, TLS, then STOMP over it, then the subscription, each step taking the
 * layer below from its member and storing its own. The mutex covers the copying and replacing of
 * the shared pointers, while dialling, logging in and subscribing run outside it, so other threads
 * can read the current parts meanwhile. Ending goes the other way, from the subscription down to
 * TLS.
 */
#include "bmrs/bmrs_connection.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "core/log.h"

namespace voltarine::bmrs {

namespace {
constexpr std::chrono::seconds kDisconnectWait{5};
constexpr std::chrono::seconds kReleaseWait{2};
}

BmrsConnection::~BmrsConnection() { release(); }

void BmrsConnection::release() {
  std::shared_ptr<Subscription> sub;
  std::shared_ptr<StompConnection> stomp;
  std::shared_ptr<TlsConnection> tls;
  {
    // The local copies keep the three parts alive while they are ended without the lock. On a new
    // object all are null and nothing happens.
    std::lock_guard lock(mu_);
    sub = Subscription_;
    stomp = StompConnection_;
    tls = TcpConnection_;
  }
  if (sub) sub->Close();
  // A connection that still works is ended with DISCONNECT, so that the
  // broker has let go of the client id before the same id connects again.
  if (stomp && stomp->connected()) (void)stomp->Disconnect(kReleaseWait);  // best effort
  if (stomp) stomp->Close();
  if (tls) tls->Close();
}

// When a step fails, the members after it still hold the ended parts of the previous connection,
// not null, so callers must ask a part whether it is connected.
Status BmrsConnection::ConnectToBmrs(const Config& config) {
  release();
  if (auto s = connectTLS(config); !s) return s;
  if (auto s = connectToStomp(config); !s) return s;
  return createSubscription(config);
}

Status BmrsConnection::connectTLS(const Config& config) {
  std::string address = fmt::format("{}:{}", config.BmrsHost, config.BmrsPort);
  Logf("Connecting to  {}", address);
  auto tls = TlsConnection::Dial(config.BmrsHost, config.BmrsPort);
  std::lock_guard lock(mu_);
  if (!tls) {
    TcpConnection_.reset();
    return Fail(tls.error().Wrap("failed to connect to BMRS"));
  }
  TcpConnection_ = *tls;
  return Ok();
}

Status BmrsConnection::connectToStomp(const Config& config) {
  std::shared_ptr<TlsConnection> tls;
  {
    std::lock_guard lock(mu_);
    tls = TcpConnection_;
  }
  if (!tls) {
    std::lock_guard lock(mu_);
    StompConnection_.reset();
    return Fail(Error("no TLS connection").Wrap("failed to connect to BMRS Queue"));
  }
  ConnectOptions options;
  // The host given to STOMP is never empty: "default" stands in when the TLS connection has no
  // remote address.
  options.host = tls->RemoteAddress().empty() ? "default" : tls->RemoteAddress();
  options.login = config.BmrsUsername;
  options.passcode = config.BmrsPassword;
  options.acceptVersion = "1.2";
  options.heartbeatSend = std::chrono::seconds(config.HeartbeatInSeconds);
  options.heartbeatReceive = std::chrono::seconds(config.HeartbeatInSeconds);
  // ActiveMQ knows a durable subscription by its client id and subscription name, both ClientId
  // here; under another value, messages kept for the old one would not be delivered.
  options.extraHeaders = {{"client-id", config.ClientId}};
  options.limits.maxBodyBytes = config.MaxMessageBodyBytes;
  auto stomp = StompConnection::Connect(tls, options);
  std::lock_guard lock(mu_);
  if (!stomp) {
    StompConnection_.reset();
    return Fail(stomp.error().Wrap("failed to connect to BMRS Queue"));
  }
  StompConnection_ = *stomp;
  return Ok();
}

Status BmrsConnection::createSubscription(const Config& config) {
  std::shared_ptr<StompConnection> stomp;
  {
    std::lock_guard lock(mu_);
    stomp = StompConnection_;
  }
  // A missing connection becomes an error of the same type, so both cases share the failure path
  // below.
  Result<std::shared_ptr<Subscription>> sub =
      stomp ? stomp->Subscribe(config.BmrsTopic, "client-individual", config.ClientId,
                               {{"activemq.subcriptionName", config.ClientId},
                                {"activemq.subscriptionName", config.ClientId}})
            : Result<std::shared_ptr<Subscription>>(Fail("no STOMP connection"));
  std::lock_guard lock(mu_);
  if (!sub) {
    Subscription_.reset();
    return Fail(sub.error().Wrap("error creating subscription"));
  }
  Subscription_ = *sub;
  return Ok();
}

std::shared_ptr<Subscription> BmrsConnection::subscription() const {
  // The caller gets its own reference, which stays valid when a reconnection replaces the member.
  std::lock_guard lock(mu_);
  return Subscription_;
}

std::shared_ptr<StompConnection> BmrsConnection::stompConnection() const {
  std::lock_guard lock(mu_);
  return StompConnection_;
}

void BmrsConnection::Close() {
  std::shared_ptr<Subscription> sub;
  std::shared_ptr<StompConnection> stomp;
  std::shared_ptr<TlsConnection> tls;
  {
    std::lock_guard lock(mu_);
    sub = Subscription_;
    stomp = StompConnection_;
    tls = TcpConnection_;
  }
  // Delivery ends first, so no new messages are handed out during the wait for the receipt. TLS
  // goes last, because DISCONNECT and its receipt travel over it. Unlike release(), this tries
  // DISCONNECT without asking whether the connection still works.
  if (sub) sub->Close();
  if (stomp) (void)stomp->Disconnect(kDisconnectWait);  // results are ignored by design
  if (tls) tls->Close();
}

}  // namespace voltarine::bmrs
