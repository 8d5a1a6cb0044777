// Admission of subscribers to the message server: which upgrade requests
// become subscriber connections, and how many may be open at once.
//
// The listener asks Admit for every request that arrives whole. The checks
// come in the order a subscriber meets them: an id (400), an id of at most
// kMaxSubscriberIdBytes (400), a WebSocket upgrade (500), an allowed origin
// (403: the same origin, or one of --allowedorigins), the id's token when a
// tokens file is in force (401), flows the queue serves (400); then the
// limits: fewer than --maxsubscribers connections, unless the id's own
// connection is the one to be replaced (503), and an id the queue knows or
// may still learn under --maxsubscriptions (503). A refusal is its reply
// (status and body) and its log line; the caller writes both, and nothing of
// the subscriber is written to the queue. An admitted subscriber is counted
// until Leave: that one count is both the limit's and what
// voltarine_subscribers_connected reports.
//
// Sockets are bounded apart from subscribers: every accepted socket holds a
// SocketSlot until its request, or the connection made of it, has ended, and
// the listener takes no socket while the budget (set from the open-files
// limit) is used up.
//
// Threads: every member may be called from any thread (the connections'
// strands, the listener's, the server's SIGHUP handler).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "distribution/queue.h"
#include "distribution/server_settings.h"
#include "distribution/subscriber_request.h"
#include "distribution/subscriber_tokens.h"

namespace voltarine::distribution {

class SubscriberConnection;  // subscriber_connection.cpp: only held here, never used

// The HTTP statuses of the refusals.
enum class RefusalStatus : unsigned {
  kBadRequest = 400,
  kUnauthorized = 401,
  kForbidden = 403,
  kServerError = 500,
  kUnavailable = 503,
};

// A request turned down before the upgrade: its reply, and its log line
// when there is one.
struct Refusal {
  RefusalStatus status;
  std::string body;
  std::string log;
};

// What admission reads of an upgrade request besides its target.
struct UpgradeRequest {
  bool isWebSocketUpgrade = false;
  std::string_view host;                         // the Host header
  std::optional<std::string_view> origin;         // the Origin header, when given
  std::optional<std::string_view> authorization;  // the Authorization header, when given
};

// The body of every failed handshake that says nothing more precise.
inline constexpr std::string_view kConnectionFailed = "Websocket connection failed\n";

// One accepted socket counted against the socket budget, for as long as it
// lives; movable, not copyable.
class SocketSlot {
 public:
  explicit SocketSlot(std::atomic<std::size_t>& open) : open_(&open) { ++open; }
  SocketSlot(SocketSlot&& other) noexcept : open_(std::exchange(other.open_, nullptr)) {}
  SocketSlot& operator=(SocketSlot&&) = delete;
  ~SocketSlot() {
    if (open_) --*open_;
  }

 private:
  std::atomic<std::size_t>* open_;  // null once moved from
};

class Admission {
 public:
  // connected is the count of admitted subscribers; it outlives the
  // admission (it is read after the server has stopped). tokens: those in
  // force, null when no tokens file was given.
  Admission(const ServerSettings& settings, std::atomic<std::size_t>& connected, std::shared_ptr<Queue> queue,
            std::vector<std::string> messageTypes, std::shared_ptr<const SubscriberTokens> tokens,
            std::size_t socketBudget);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Checks the request, then counts the subscriber in (nullopt), or refuses
  // it. An admitted subscriber must Leave once its connection has gone.
  [[nodiscard]] std::optional<Refusal> Admit(const UpgradeRequest& request, const SubscriberRequest& wanted);
  // Uncounts an admitted subscriber; its id is forgotten unless a newer
  // connection holds it.
  void Leave(const std::string& subscriberId);
  // Makes conn its id's connection; returns the connection it replaces
  // (null when none).
  std::shared_ptr<SubscriberConnection> Register(const std::string& subscriberId,
                                                 const std::shared_ptr<SubscriberConnection>& conn);
  // Subscribers admitted and not yet gone.
  std::size_t connected() const { return connected_.load(); }

  // Puts tokens in force for the requests checked from now on (the server
  // re-reads its tokens file at SIGHUP).
  void ReplaceTokens(std::shared_ptr<const SubscriberTokens> tokens);

  // A slot for a newly accepted socket.
  SocketSlot TakeSocket() { return SocketSlot(openSockets_); }
  // Whether the sockets open now use the whole budget.
  bool SocketsAtLimit() const { return openSockets_.load() >= socketBudget_; }
  std::size_t socketBudget() const { return socketBudget_; }

 private:
  std::optional<Refusal> checkRequest(const UpgradeRequest& request, const SubscriberRequest& wanted) const;
  std::optional<Refusal> checkToken(const UpgradeRequest& request, const SubscriberRequest& wanted) const;
  std::optional<Refusal> countIn(const std::string& subscriberId);
  std::shared_ptr<const SubscriberTokens> tokens() const;

  // Constant after construction.
  const std::uint64_t maxSubscribers_;
  const std::uint64_t maxSubscriptions_;
  const std::vector<std::string> allowedOrigins_;
  const std::shared_ptr<Queue> queue_;
  const std::vector<std::string> messageTypes_;  // the flows a subscriber may name (none: any dataset name)
  const std::size_t socketBudget_;

  std::atomic<std::size_t>& connected_;         // changed under mu_, read by anyone
  std::atomic<std::size_t> openSockets_ = 0;  // accepted and not yet closed

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<SubscriberConnection>> byId_;
  std::shared_ptr<const SubscriberTokens> tokens_;
};

}  // namespace voltarine::distribution
