/*
 * Turns an upgrade request into either a counted subscriber or a refusal carrying its reply and
 * log line. Admit first runs the checks that change nothing, then countIn, which takes a place in
 * connected_ and asks the queue about the id. Register maps an id to its connection, and Leave
 * gives the place back. One mutex covers changes to the count, the id map and the token set, which
 * may be swapped while requests are being checked.
 */
#include "distribution/admission.h"

#include <fmt/format.h>

namespace voltarine::distribution {

namespace {

constexpr std::string_view kIdTooLong = "subscriberId longer than 256 bytes\n";
constexpr std::string_view kTokenRefused = "subscriber token missing or wrong\n";
constexpr std::string_view kTooManySubscribers = "too many subscribers\n";
constexpr std::string_view kTooManySubscriberIds =
    "too many subscriberIds: the server keeps at most {}, and a new subscriberId is refused until unused ones "
    "expire\n";

// Caps the list so that a request naming very many types keeps its reply and log line short: 18
// unknown types give 16 quoted names, then ", ...(2 more)".
std::string unknownTypesText(const std::vector<std::string>& unknown) {
  constexpr std::size_t kShown = 16;
  std::string text = "unknown messageTypes:";
  for (std::size_t i = 0; i < unknown.size() && i < kShown; ++i) {
    text += fmt::format("{}\"{}\"", i == 0 ? " " : ", ", EscapeForLog(unknown[i], 64));
  }
  if (unknown.size() > kShown) text += fmt::format(", ...({} more)", unknown.size() - kShown);
  return text;
}

}  // namespace

Admission::Admission(const ServerSettings& settings, std::atomic<std::size_t>& connected,
                     std::shared_ptr<Queue> queue, std::vector<std::string> messageTypes,
                     std::shared_ptr<const SubscriberTokens> tokens, std::size_t socketBudget)
    : maxSubscribers_(settings.maxSubscribers), maxSubscriptions_(settings.maxSubscriptions),
      allowedOrigins_(ParseOriginList(settings.allowedOrigins)), queue_(std::move(queue)),
      messageTypes_(std::move(messageTypes)), socketBudget_(socketBudget), connected_(connected),
      tokens_(std::move(tokens)) {}

std::optional<Refusal> Admission::Admit(const UpgradeRequest& request, const SubscriberRequest& wanted) {
  // A request refused here has not been counted, so no Leave may follow it.
  if (auto refusal = checkRequest(request, wanted)) return refusal;
  return countIn(wanted.subscriberId);
}

// The checks of a request, in the order a subscriber meets them.
std::optional<Refusal> Admission::checkRequest(const UpgradeRequest& request, const SubscriberRequest& wanted) const {
  if (wanted.subscriberId.empty()) return Refusal{RefusalStatus::kBadRequest, "subscriberId not specified\n", ""};
  if (wanted.subscriberId.size() > kMaxSubscriberIdBytes) {
    return Refusal{RefusalStatus::kBadRequest, std::string(kIdTooLong),
                   fmt::format("websocket upgrade error: subscriberId of {} bytes", wanted.subscriberId.size())};
  }
  if (!request.isWebSocketUpgrade) {
    return Refusal{RefusalStatus::kServerError, std::string(kConnectionFailed),
                   "websocket upgrade error: the client is not using the websocket protocol"};
  }
  if (!OriginAllowed(request.origin, request.host, allowedOrigins_)) {
    return Refusal{RefusalStatus::kForbidden, std::string(kConnectionFailed),
                   "websocket upgrade error: request origin not allowed"};
  }
  // Comes before the message types, so with tokens in force a client lacking a valid one does not
  // learn which types are unknown.
  if (auto refusal = checkToken(request, wanted)) return refusal;
  if (auto unknown = UnknownMessageTypes(wanted.messageTypes, messageTypes_); !unknown.empty()) {
    std::string text = unknownTypesText(unknown);
    return Refusal{RefusalStatus::kBadRequest, text + "\n",
                   fmt::format("websocket upgrade error: subscriber {}: {}", EscapeForLog(wanted.subscriberId), text)};
  }
  return std::nullopt;
}

// The token, from the Authorization header or else the query, when tokens
// are in force.
std::optional<Refusal> Admission::checkToken(const UpgradeRequest& request, const SubscriberRequest& wanted) const {
  // This copy of the pointer keeps the set alive for the whole check, even if ReplaceTokens swaps
  // in another meanwhile.
  auto inForce = tokens();
  if (!inForce) return std::nullopt;
  std::optional<std::string_view> token = wanted.token;
  // A header that is present replaces the query's token whatever it holds; a good query token does
  // not make up for a bad header.
  if (request.authorization) token = BearerToken(*request.authorization);
  if (token && inForce->Accepts(wanted.subscriberId, *token)) return std::nullopt;
  return Refusal{RefusalStatus::kUnauthorized, std::string(kTokenRefused),
                 fmt::format("websocket upgrade error: subscriber {}: token missing or wrong",
                             EscapeForLog(wanted.subscriberId))};
}

// Counts the subscriber in, or refuses it: beyond the most connections at
// once (unless it replaces its id's connection), or a new id beyond the most
// ids the queue keeps. Nothing is written either way (the subscriptions are
// written once the upgrade is done).
std::optional<Refusal> Admission::countIn(const std::string& subscriberId) {
  {
    std::lock_guard lock(mu_);
    auto it = byId_.find(subscriberId);
    const bool replacing = it != byId_.end() && !it->second.expired();
    // With a limit of 100 and 100 connected, a new id is refused, while an id whose connection is
    // still alive is let in as number 101 until the old one leaves.
    if (connected_.load() >= maxSubscribers_ && !replacing) {
      return Refusal{RefusalStatus::kUnavailable, std::string(kTooManySubscribers),
                     fmt::format("websocket upgrade error: {} subscribers connected already", connected_.load())};
    }
    // Raised under the same lock as the test above, so two requests cannot both take the last
    // place.
    ++connected_;
  }
  // Asked after mu_ is released, with the place already taken; Leave locks mu_ itself and gives
  // the place back on a refusal.
  if (!queue_->AdmitSubscriberId(subscriberId)) {
    Leave(subscriberId);
    return Refusal{RefusalStatus::kUnavailable, fmt::format(fmt::runtime(kTooManySubscriberIds), maxSubscriptions_),
                   fmt::format("websocket upgrade error: subscriber {}: a new subscriberId, and {} are kept already "
                               "(--maxsubscriptions)",
                               EscapeForLog(subscriberId), queue_->KnownSubscriberIds())};
  }
  return std::nullopt;
}

void Admission::Leave(const std::string& subscriberId) {
  std::lock_guard lock(mu_);
  // Needs exactly one earlier successful count: the counter is unsigned, and an extra call would
  // free a place that somebody else holds.
  --connected_;
  auto it = byId_.find(subscriberId);
  // When a newer connection has taken over the id, its entry is still alive and must survive the
  // older one's Leave.
  if (it != byId_.end() && it->second.expired()) byId_.erase(it);
}

std::shared_ptr<SubscriberConnection> Admission::Register(const std::string& subscriberId,
                                                          const std::shared_ptr<SubscriberConnection>& conn) {
  std::lock_guard lock(mu_);
  // A new id gets an empty entry here, whose lock() gives null. The replaced connection is only
  // returned, not closed.
  std::weak_ptr<SubscriberConnection>& current = byId_[subscriberId];
  std::shared_ptr<SubscriberConnection> previous = current.lock();
  current = conn;
  return previous;
}

void Admission::ReplaceTokens(std::shared_ptr<const SubscriberTokens> tokens) {
  std::lock_guard lock(mu_);
  tokens_ = std::move(tokens);
}

std::shared_ptr<const SubscriberTokens> Admission::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

}  // namespace voltarine::distribution
