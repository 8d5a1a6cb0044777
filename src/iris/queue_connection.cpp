#include "iris/queue_connection.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include <fmt/format.h>
#include <openssl/x509.h>
#include <proton/annotation_key.hpp>
#include <proton/codec/map.hpp>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/scalar.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/source.hpp>
#include <proton/source_options.hpp>
#include <proton/ssl.hpp>
#include <proton/target_options.hpp>
#include <proton/transport.hpp>
#include <proton/types.hpp>
#include <proton/uuid.hpp>
#include <proton/work_queue.hpp>

#include "core/log.h"
#include "core/sleep.h"
#include "core/scheduling.h"

namespace voltarine::iris {
namespace {

constexpr std::string_view kCbsNode = "$cbs";
constexpr std::string_view kCbsReplyAddress = "cbs-reply";
constexpr std::string_view kDeadLetterSuffix = "/$deadletterqueue";
constexpr std::string_view kManagementSuffix = "/$management";
constexpr std::string_view kRenewLock = "com.microsoft:renew-lock";
constexpr std::string_view kDetachForced = "amqp:link:detach-forced";
constexpr std::chrono::seconds kRenewalRetry{30};
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kGracefulClose = std::chrono::seconds(5);
// The lock assumed when a message does not say until when it is locked, and
// the bounds of what it may say (Service Bus allows 5 s to 5 min).
constexpr std::chrono::milliseconds kAssumedLock = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kShortestLock = std::chrono::seconds(1);
constexpr std::chrono::milliseconds kLongestLock = std::chrono::minutes(5);
// How long a close waits for the links' credit to be drained.
constexpr std::chrono::milliseconds kDrainWait{1000};
// How often the held messages' locks are looked at.
constexpr std::chrono::milliseconds kLockTick{250};

using SteadyTime = std::chrono::steady_clock::time_point;

proton::duration ProtonDuration(std::chrono::milliseconds d) { return proton::duration(d.count()); }

// The trust of the TLS peer: the file SSL_CERT_FILE names, else OpenSSL's
// default file (the system's roots).
std::string TrustFile() {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') return file;
  return X509_get_default_cert_file();
}

std::string IdText(const proton::message_id& id) {
  if (id.empty()) return {};
  if (id.type() == proton::STRING) return proton::get<std::string>(id);
  return proton::to_string(id);
}

std::string ValueText(const proton::value& v) {
  if (v.empty()) return {};
  if (v.type() == proton::STRING) return proton::get<std::string>(v);
  if (v.type() == proton::SYMBOL) return proton::get<proton::symbol>(v);
  if (v.type() == proton::TIMESTAMP) return std::to_string(proton::get<proton::timestamp>(v).milliseconds());
  return proton::to_string(v);
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The failure an AMQP error condition stands for; see the header.
Error ConditionError(const proton::error_condition& condition, const std::string& queue, std::string_view where) {
  const std::string name = condition.name();
  const std::string description = condition.description();
  if (name == "amqp:not-found") {
    return Error(fmt::format("IRIS queue \"{}\" not found: {}", queue, description), ErrorKind::kConfiguration);
  }
  if (name == "amqp:resource-locked") {
    return Error(fmt::format("another connection holds IRIS queue \"{}\": {}", queue, description),
                 ErrorKind::kLostConnection);
  }
  if (name == "amqp:unauthorized-access") {
    if (Contains(description, "ExpiredToken")) {
      return Error(fmt::format("the IRIS token expired on the {}: {}", where, description), ErrorKind::kLostConnection);
    }
    return Error(fmt::format("IRIS refused access to queue \"{}\": {}", queue, description), ErrorKind::kConfiguration);
  }
  if (name == "amqp:connection:forced") {
    return Error(fmt::format("IRIS closed the {} (amqp:connection:forced): {}", where, description),
                 ErrorKind::kLostConnection);
  }
  if (condition.empty()) return Error(fmt::format("IRIS closed the {}", where), ErrorKind::kLostConnection);
  return Error(fmt::format("IRIS closed the {}: {}", where, condition.what()), ErrorKind::kLostConnection);
}

std::int64_t IntegerOf(const proton::value& v) {
  try {
    return proton::coerce<std::int64_t>(v);
  } catch (const std::exception&) {
    return 0;
  }
}

// A delivery tag as a lock token: Service Bus sends the token's GUID in
// .NET's byte order (the first three fields little-endian).
std::optional<proton::uuid> LockTokenOfTag(const proton::binary& tag) {
  if (tag.size() != 16) return std::nullopt;
  static constexpr std::array<std::size_t, 16> kOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  proton::uuid token;
  for (std::size_t i = 0; i < 16; ++i) token[i] = tag[kOrder[i]];
  return token;
}

// A member of an AMQP map body by its name (string or symbol keys).
std::optional<proton::value> MapMember(const proton::value& body, std::string_view name) {
  try {
    std::map<proton::value, proton::value> members;
    proton::get(body, members);
    for (const auto& [key, value] : members) {
      if (ValueText(key) == name) return value;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::chrono::milliseconds ClampLock(std::chrono::milliseconds lock) {
  return std::clamp(lock, kShortestLock, kLongestLock);
}

// The time left on a lock that ends at `until` by the service's clock.
std::chrono::milliseconds LockLeft(const proton::timestamp& until) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ClampLock(std::chrono::milliseconds(until.milliseconds()) - now);
}

// The renewer's wake-up: a token wanted now (the service detached a link
// for a token to renew), or the regular renewal's delay.
struct TokenWish {
  std::mutex mu;
  std::condition_variable_any cv;
  bool now = false;

  void Ask() {
    {
      std::lock_guard lock(mu);
      now = true;
    }
    cv.notify_all();
  }
  // Waits for the delay or an ask; false once stop fired.
  bool Wait(std::stop_token stop, std::chrono::nanoseconds delay) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, delay, [&] { return now; });
    now = false;
    return !stop.stop_requested();
  }
};

}  // namespace

std::string NamespaceHost(std::string_view namespaceName) {
  return fmt::format("{}.servicebus.windows.net", namespaceName);
}

ErrorKind PutTokenRefusalKind(std::int64_t status, std::string_view description) {
  if (Contains(description, "ExpiredToken")) return ErrorKind::kLostConnection;
  return status == 401 || status == 403 ? ErrorKind::kConfiguration : ErrorKind::kUnspecified;
}

std::string DeadLetterAddress(std::string_view queue) { return fmt::format("{}{}", queue, kDeadLetterSuffix); }

// The handler of the connection's events; every member but the inbox, the
// opening promise and the work queue pointer belongs to the container's thread.
class ConnectionCore : public proton::messaging_handler, public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(QueueSettings settings, AccessToken token)
      : settings_(std::move(settings)),
        host_(NamespaceHost(settings_.namespaceName)),
        token_(std::move(token)),
        firstLifetime_(token_.lifetime) {
    entities_[kQueue].address = settings_.queue;
    entities_[kQueue].window = settings_.creditWindow;
    entities_[kDeadLetters].address = DeadLetterAddress(settings_.queue);
    entities_[kDeadLetters].window = settings_.deadLetterCreditWindow;
    entities_[kDeadLetters].deadLetter = true;
    for (Entity& e : entities_) e.audience = fmt::format("sb://{}/{}", host_, e.address);
  }

  std::future<Status> Opened() { return opened_.get_future(); }
  std::shared_ptr<TokenWish> tokenWish() const { return tokenWish_; }

  // Drops the way into the container's thread: nothing is settled after
  // this, and Next hands out nothing more.
  void Detach() {
    {
      std::lock_guard lock(workMu_);
      work_ = nullptr;
    }
    {
      std::lock_guard lock(inboxMu_);
      inbox_.clear();
      endHandedOut_ = true;
    }
    inboxCv_.notify_all();
  }

  // Runs the work on the connection's thread, while the connection is open.
  template <typename Work>
  void Post(Work work) {
    std::lock_guard lock(workMu_);
    if (!work_) return;
    std::weak_ptr<ConnectionCore> self = weak_from_this();
    work_->add([self, work = std::move(work)]() mutable {
      if (auto core = self.lock()) work(*core);
    });
  }

  // Settlements asked for while the connection's thread has not yet taken
  // the earlier ones join them: one wake-up of that thread, and one write to
  // the socket, for all of them.
  void Settle(std::uint64_t sequence, bool accept) {
    std::lock_guard lock(workMu_);
    if (!work_) return;
    settlements_.push_back({sequence, accept});
    if (settlementsQueued_) return;
    std::weak_ptr<ConnectionCore> self = weak_from_this();
    settlementsQueued_ = work_->add([self] {
      if (auto core = self.lock()) core->SettleAskedFor();
    });
  }

  // Closes the connection after the settlements already asked for (the
  // connection's work runs in order): the links' credit is drained first, so
  // that the deliveries still held, released then, are not sent back to this
  // connection before it closes; false when it cannot be asked.
  bool CloseAfterSettlements() {
    std::lock_guard lock(workMu_);
    if (!work_) return false;
    std::weak_ptr<ConnectionCore> self = weak_from_this();
    return work_->add([self] {
      if (auto core = self.lock()) core->BeginClosing();
    });
  }

  // From the renewal thread: the new token goes to "$cbs" for every entity
  // on the connection's thread; a failure to renew ends the connection.
  void Renewed(AccessToken token) {
    Post([token = std::move(token)](ConnectionCore& core) mutable {
      if (core.ended_) return;
      core.token_ = std::move(token);
      for (std::size_t i = 0; i < core.entities_.size(); ++i) {
        if (!core.entities_[i].givenUp) core.tokensToPut_.push_back(i);
      }
      core.PutTokens();
    });
  }
  void RenewalFailed(Error error) {
    Post([error = std::move(error)](ConnectionCore& core) { core.Fail(error); });
  }

  const QueueSettings& settings() const { return settings_; }
  std::chrono::seconds firstLifetime() const { return firstLifetime_; }

  std::shared_ptr<const QueueMessage> Next(std::stop_token stop) {
    std::unique_lock lock(inboxMu_);
    inboxCv_.wait(lock, stop, [&] { return !inbox_.empty() || endHandedOut_; });
    if (inbox_.empty()) return nullptr;
    auto message = std::move(inbox_.front());
    inbox_.pop_front();
    if (message->error) endHandedOut_ = true;
    return message;
  }

  bool connected() const {
    std::lock_guard lock(inboxMu_);
    return ready_ && !ended_;
  }

  // Events.
  void on_container_start(proton::container& container) override {
    proton::connection_options options;
    options.virtual_host(host_)
        .sasl_enabled(true)
        .sasl_allowed_mechs("ANONYMOUS")
        .idle_timeout(ProtonDuration(kIdleTimeout))
        .ssl_client_options(proton::ssl_client_options(TrustFile(), proton::ssl::VERIFY_PEER_NAME));
    const std::string address = settings_.amqpHost.empty() ? host_ : settings_.amqpHost;
    try {
      container.connect(fmt::format("amqps://{}:{}", address, settings_.amqpPort), options);
    } catch (const std::exception& e) {
      Fail(Error(fmt::format("cannot connect to IRIS at {}:{}: {}", address, settings_.amqpPort, e.what()),
                 ErrorKind::kLostConnection));
    }
  }

  void on_connection_open(proton::connection& connection) override {
    connection_ = connection;
    {
      // Work added to the connection's queue wakes the connection, so that
      // what it does (a disposition, the close) goes out at once.
      std::lock_guard lock(workMu_);
      work_ = &connection.work_queue();
    }
    cbsSender_ = connection.open_sender(std::string(kCbsNode), proton::sender_options().name("cbs-requests"));
    cbsReceiver_ = OpenReplyReceiver(std::string(kCbsNode), "cbs-replies", std::string(kCbsReplyAddress));
    tokensToPut_.push_back(kQueue);
    ScheduleLockTick();
  }

  void on_sendable(proton::sender& sender) override {
    if (sender == cbsSender_) PutTokens();
  }

  void on_message(proton::delivery& delivery, proton::message& message) override {
    const proton::receiver receiver = delivery.receiver();
    if (receiver == cbsReceiver_) {
      TokenReply(message);
      return;
    }
    for (Entity& e : entities_) {
      if (receiver == e.managementReplies) {
        RenewalReply(message);
        return;
      }
    }
    Deliver(delivery, message);
    ReleaseBody(message);
  }

  // Proton hands every delivery of a connection the same message object and
  // keeps the last body's decoded bytes in it until the next one: once the
  // body is read, its buffers go, so that a large body is not held twice
  // while it waits to be settled.
  static void ReleaseBody(proton::message& message) {
    proton::message spent;
    swap(message, spent);
  }

  void on_receiver_open(proton::receiver& receiver) override {
    Entity* e = EntityOf(receiver);
    if (e == nullptr) return;
    // A refused attach comes back without a source, followed by the detach
    // that says why.
    if (receiver.source().address().empty()) return;
    e->attaching = false;
    e->attached = true;
    GrantCredit();  // a new link: the credit its room allows
    if (e->attachments > 1) Logf(LogLevel::kNotice, "IRIS {} link attached again", e->name());
    if (!e->management) OpenManagement(*e);
    if (e->deadLetter) return;
    {
      std::lock_guard lock(inboxMu_);
      ready_ = true;
    }
    SetOpened(Ok());
    Entity& deadLetters = entities_[kDeadLetters];
    if (!deadLetters.givenUp && !deadLetters.authorised && !deadLetters.tokenAsked) {
      deadLetters.tokenAsked = true;
      tokensToPut_.push_back(kDeadLetters);
      PutTokens();
    }
  }

  void on_receiver_error(proton::receiver& receiver) override {
    if (Entity* e = EntityOf(receiver)) {
      EntityDetached(*e, receiver.error());
      return;
    }
    if (Entity* e = ManagementOf(receiver)) {
      ManagementRefused(*e, receiver.error());
      return;
    }
    Fail(ConditionError(receiver.error(), settings_.queue, "claims link"));
  }
  void on_receiver_close(proton::receiver& receiver) override {
    if (!receiver.error().empty()) return;  // reported by on_receiver_error
    Entity* e = EntityOf(receiver);
    if (e == nullptr || !e->attached) return;
    e->attached = false;
    if (e->deadLetter) {
      GiveUp(*e, "IRIS closed the dead-letter sub-queue's link");
      return;
    }
    Fail(Error("IRIS closed the queue link", ErrorKind::kLostConnection));
  }
  void on_sender_error(proton::sender& sender) override {
    for (Entity& e : entities_) {
      if (sender == e.management) {
        ManagementRefused(e, sender.error());
        return;
      }
    }
    Fail(ConditionError(sender.error(), settings_.queue, "claims link"));
  }
  void on_connection_error(proton::connection& connection) override {
    Fail(ConditionError(connection.error(), settings_.queue, "connection"));
  }
  void on_transport_error(proton::transport& transport) override {
    Fail(Error(transport.error().what(), ErrorKind::kLostConnection));
  }
  void on_transport_close(proton::transport&) override {
    {
      std::lock_guard lock(workMu_);
      work_ = nullptr;
    }
    Fail(Error("the connection closed", ErrorKind::kLostConnection));
  }
  void on_error(const proton::error_condition& condition) override {
    Fail(Error(condition.what(), ErrorKind::kLostConnection));
  }

 private:
  static constexpr std::size_t kQueue = 0;
  static constexpr std::size_t kDeadLetters = 1;

  // The queue or its dead-letter sub-queue, and the links of each.
  struct Entity {
    std::string address;
    std::string audience;  // of its token
    std::uint32_t window = 0;
    bool deadLetter = false;
    proton::receiver receiver;
    bool attached = false;
    bool attaching = false;  // a receiver asked for, not yet open
    int attachments = 0;     // receivers opened on this connection
    bool authorised = false;  // a token was accepted for it
    bool tokenAsked = false;
    bool givenUp = false;     // refused: not read on this connection
    proton::sender management;
    proton::receiver managementReplies;
    bool managementUsable = false;

    std::string name() const { return deadLetter ? "dead-letter sub-queue" : "queue"; }
  };

  // A delivery handed out and not yet settled, with its lock.
  struct Held {
    proton::delivery delivery;
    std::size_t entity = kQueue;
    std::string messageId;
    std::optional<proton::uuid> lockToken;
    std::size_t bodyBytes = 0;
    SteadyTime renewAt;
    bool renewing = false;
    bool lockLost = false;
  };

  Entity* EntityOf(const proton::receiver& receiver) {
    for (Entity& e : entities_) {
      if (e.receiver && receiver == e.receiver) return &e;
    }
    return nullptr;
  }
  Entity* ManagementOf(const proton::receiver& receiver) {
    for (Entity& e : entities_) {
      if (e.managementReplies && receiver == e.managementReplies) return &e;
    }
    return nullptr;
  }
  std::size_t IndexOf(const Entity& e) const { return static_cast<std::size_t>(&e - entities_.data()); }

  proton::receiver OpenReplyReceiver(const std::string& source, const std::string& name, const std::string& replyTo) {
    proton::receiver_options replies;
    replies.name(name).credit_window(10).auto_accept(true);
    replies.target(proton::target_options().address(replyTo));
    return connection_.open_receiver(source, replies);
  }

  // ---- Tokens ------------------------------------------------------------

  void PutTokens() {
    while (!tokensToPut_.empty() && cbsSender_ && cbsSender_.credit() > 0) {
      const std::size_t entity = tokensToPut_.front();
      tokensToPut_.pop_front();
      PutToken(entity);
    }
  }

  void PutToken(std::size_t entity) {
    proton::message request;
    const std::string id = fmt::format("put-token-{}", ++tokenRequests_);
    request.id(proton::message_id(id));
    request.reply_to(std::string(kCbsReplyAddress));
    request.properties().put("operation", "put-token");
    request.properties().put("type", "jwt");
    request.properties().put("name", entities_[entity].audience);
    request.body(token_.token);
    try {
      cbsSender_.send(request);
      tokenRequestEntity_[id] = entity;
    } catch (const std::exception& e) {
      Fail(Error(fmt::format("cannot put the IRIS token: {}", e.what()), ErrorKind::kLostConnection));
    }
  }

  void TokenReply(const proton::message& reply) {
    std::size_t entity = kQueue;
    if (auto it = tokenRequestEntity_.find(IdText(reply.correlation_id())); it != tokenRequestEntity_.end()) {
      entity = it->second;
      tokenRequestEntity_.erase(it);
    }
    Entity& e = entities_[entity];
    const std::int64_t status = IntegerOf(reply.properties().get("status-code"));
    const std::string description = ValueText(reply.properties().get("status-description"));
    const bool accepted = status >= 200 && status < 300;
    if (e.deadLetter) {
      if (!accepted) GiveUp(e, fmt::format("IRIS refused the token for it: {} {}", status, description));
    } else if (status == 404) {
      Fail(Error(fmt::format("IRIS queue \"{}\" not found: {}", settings_.queue, description),
                 ErrorKind::kConfiguration));
      return;
    } else if (!accepted) {
      const ErrorKind kind = PutTokenRefusalKind(status, description);
      Fail(Error(fmt::format("IRIS refused the token for queue \"{}\": {} {}", settings_.queue, status, description),
                 kind));
      return;
    }
    if (!accepted || e.givenUp) return;
    e.authorised = true;
    if (!e.attached && !e.attaching) Attach(e);
  }

  void Attach(Entity& e) {
    e.attaching = true;
    proton::receiver_options options;
    options.name(fmt::format("voltarine-{}-{}", e.address, ++e.attachments))
        .credit_window(0)
        .auto_accept(false)
        .delivery_mode(proton::delivery_mode::AT_LEAST_ONCE);
    e.receiver = connection_.open_receiver(e.address, options);
  }

  // ---- What the service does to a receiver link ----------------------------

  void EntityDetached(Entity& e, const proton::error_condition& condition) {
    e.attached = false;
    e.attaching = false;
    const std::string description = condition.description();
    const bool forced = condition.name() == kDetachForced;
    if (forced && Contains(description, "IdleTimerExpired")) {
      Logf("IRIS detached the idle {} link (IdleTimerExpired); attaching it again", e.name());
      DropHeldOf(e);
      Attach(e);
      return;
    }
    if (forced && Contains(description, "RenewToken")) {
      Logf("IRIS detached the {} link for a new token (RenewToken); renewing the token", e.name());
      DropHeldOf(e);
      e.authorised = false;
      tokenWish_->Ask();  // Renewed puts it; its acceptance attaches again
      return;
    }
    if (e.deadLetter) {
      GiveUp(e, fmt::format("IRIS refused or closed its link: {}", condition.what()));
      return;
    }
    Fail(ConditionError(condition, settings_.queue, "queue link"));
  }

  // The dead-letter sub-queue is not read on this connection: said once.
  void GiveUp(Entity& e, const std::string& why) {
    if (e.givenUp) return;
    e.givenUp = true;
    DropHeldOf(e);
    Logf(LogLevel::kWarning, "not reading the IRIS dead-letter sub-queue \"{}\": {}; going on with the queue alone", e.address, why);
  }

  // The deliveries of a link that is gone cannot be settled: their messages
  // come again once their locks expire.
  void DropHeldOf(const Entity& e) {
    const std::size_t index = IndexOf(e);
    std::erase_if(held_, [&](const auto& item) { return item.second.entity == index; });
  }

  // ---- Deliveries ----------------------------------------------------------

  void Deliver(proton::delivery& delivery, const proton::message& message) {
    Entity* entity = EntityOf(delivery.receiver());
    if (entity == nullptr) return;
    auto out = std::make_shared<QueueMessage>();
    out->messageId = IdText(message.id());
    out->subject = message.subject();
    out->deliveryCount = message.delivery_count();
    out->enqueuedTime = std::chrono::system_clock::now();
    out->deadLettered = entity->deadLetter;
    ReadBody(message, *out, settings_.maxBodyBytes);
    Held held;
    held.delivery = delivery;
    held.entity = IndexOf(*entity);
    held.messageId = out->messageId;
    held.lockToken = LockTokenOfTag(delivery.tag());
    held.bodyBytes = out->body.size();
    NoteBodySize(out->body.size());
    const std::chrono::milliseconds lock = ReadProperties(message, *out, held);
    held.renewAt = std::chrono::steady_clock::now() + lock / 2;
    out->core = weak_from_this();
    out->sequence = ++deliveries_;
    held_.emplace(out->sequence, std::move(held));
    if (closing_) return;  // released with the rest as the connection closes
    Push(std::move(out));
    GrantCredit();  // the size just seen may leave room for more
  }

  // The body's bytes; one larger than maxBytes is refused, kept up to that
  // size, and never handed on whole.
  static void ReadBody(const proton::message& message, QueueMessage& out, std::size_t maxBytes) {
    const proton::value& body = message.body();
    if (body.type() == proton::BINARY) {
      const auto bytes = proton::get<proton::binary>(body);
      out.body.assign(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), maxBytes));
      out.bodyLength = bytes.size();
    } else if (body.type() == proton::STRING) {
      out.body = proton::get<std::string>(body);
      out.bodyLength = out.body.size();
      if (out.body.size() > maxBytes) out.body.resize(maxBytes);
    } else {
      out.bodyRefusal = Error(fmt::format("the message body is {}, not bytes or text", proton::type_name(body.type())),
                              ErrorKind::kMessageContent);
      out.body = proton::to_string(body);
      out.bodyLength = out.body.size();
      return;
    }
    if (out.bodyLength > maxBytes) {
      out.bodyRefusal = Error(fmt::format("body too large: {} bytes, more than {}", out.bodyLength, maxBytes),
                              ErrorKind::kMessageContent);
    }
  }

  // Keeps what the message carried as text; fills what the program uses of
  // it. Returns the time its lock has left.
  static std::chrono::milliseconds ReadProperties(const proton::message& message, QueueMessage& out, Held& held) {
    auto& kept = out.properties;
    kept.emplace_back("message-id", out.messageId);
    kept.emplace_back("subject", out.subject);
    if (!message.content_type().empty()) kept.emplace_back("content-type", message.content_type());
    kept.emplace_back("delivery-count", std::to_string(out.deliveryCount));
    std::map<std::string, proton::scalar> properties;
    proton::get(message.properties().value(), properties);
    for (const auto& [name, value] : properties) {
      std::string text = value.type() == proton::STRING ? proton::get<std::string>(value) : proton::to_string(value);
      if (name == "source_file_name") out.sourceFile = text;
      if (name == "DeadLetterReason") out.deadLetterReason = text;
      kept.emplace_back(name, std::move(text));
    }
    std::chrono::milliseconds lock = kAssumedLock;
    std::map<proton::annotation_key, proton::value> annotations;
    proton::get(message.message_annotations().value(), annotations);
    for (const auto& [key, value] : annotations) {
      const std::string name = proton::to_string(key);
      if (name == "x-opt-enqueued-time" && value.type() == proton::TIMESTAMP) {
        out.enqueuedTime = std::chrono::system_clock::time_point(
            std::chrono::milliseconds(proton::get<proton::timestamp>(value).milliseconds()));
      } else if (name == "x-opt-locked-until" && value.type() == proton::TIMESTAMP) {
        lock = LockLeft(proton::get<proton::timestamp>(value));
      } else if (name == "x-opt-lock-token" && value.type() == proton::UUID) {
        held.lockToken = proton::get<proton::uuid>(value);
      }
      kept.emplace_back(name, ValueText(value));
    }
    return lock;
  }

  void SettleAskedFor() {
    std::vector<Settlement> asked;
    {
      std::lock_guard lock(workMu_);
      asked.swap(settlements_);
      settlementsQueued_ = false;
    }
    for (const Settlement& s : asked) SettleHere(s.sequence, s.accept);
    GrantCredit();
  }

  void SettleHere(std::uint64_t sequence, bool accept) {
    auto it = held_.find(sequence);
    if (it == held_.end()) return;
    proton::delivery delivery = it->second.delivery;
    held_.erase(it);
    if (ended_) return;
    try {
      if (accept) {
        delivery.accept();
      } else {
        delivery.release();
      }
    } catch (const std::exception& ex) {
      Logf(LogLevel::kWarning, "cannot settle an IRIS delivery: {}", ex.what());
    }
  }

  // ---- Credit (see the header) ----------------------------------------------

  // Each attached link gets the credit its room allows, in one flow frame.
  void GrantCredit() {
    if (ended_ || closing_) return;
    for (Entity& e : entities_) {
      if (!e.attached) continue;
      try {
        const std::uint32_t grant = CreditRoom(e);
        if (grant > 0) e.receiver.add_credit(grant);
      } catch (const std::exception& ex) {
        Logf(LogLevel::kWarning, "cannot grant IRIS credit: {}", ex.what());
      }
    }
  }

  // The credit a link may be given now: what its window leaves, and what the
  // byte bound leaves; one message when it has nothing held and no credit.
  std::uint32_t CreditRoom(const Entity& e) const {
    const std::size_t index = IndexOf(e);
    std::size_t heldHere = 0, heldBytes = 0;
    for (const auto& [sequence, held] : held_) {
      heldHere += held.entity == index;
      heldBytes += held.bodyBytes;
    }
    std::size_t creditAll = 0;
    for (const Entity& other : entities_) {
      if (other.attached) creditAll += static_cast<std::size_t>(std::max(0, other.receiver.credit()));
    }
    const auto creditHere = static_cast<std::size_t>(std::max(0, e.receiver.credit()));
    if (heldHere + creditHere >= e.window) return 0;
    const std::size_t byWindow = e.window - heldHere - creditHere;
    const std::size_t estimate = std::max<std::size_t>(1, LargestRecentBody());
    const std::size_t expected = heldBytes + creditAll * estimate;
    std::size_t byBytes = expected >= settings_.heldBodyBytes ? 0 : (settings_.heldBodyBytes - expected) / estimate;
    if (heldHere == 0 && creditHere == 0) byBytes = std::max<std::size_t>(byBytes, 1);
    return static_cast<std::uint32_t>(std::min(byWindow, byBytes));
  }

  // The size a body to come is counted at.
  std::size_t LargestRecentBody() const {
    if (recentBodies_.empty()) return settings_.maxBodyBytes;
    return *std::max_element(recentBodies_.begin(), recentBodies_.end());
  }

  void NoteBodySize(std::size_t bytes) {
    recentBodies_.push_back(bytes);
    while (recentBodies_.size() > std::max<std::size_t>(1, settings_.creditWindow)) recentBodies_.pop_front();
  }

  void on_receiver_drain_finish(proton::receiver& receiver) override {
    if (closing_ && EntityOf(receiver) != nullptr && --drainsPending_ == 0) FinishClosing();
  }

  // Drains the credit of the attached links, then FinishClosing; at most
  // kDrainWait for the peer's answer.
  void BeginClosing() {
    if (closing_ || ended_) return;
    closing_ = true;
    for (Entity& e : entities_) {
      if (!e.attached) continue;
      try {
        e.receiver.drain();
        ++drainsPending_;
      } catch (const std::exception&) {
      }
    }
    if (drainsPending_ == 0) {
      FinishClosing();
      return;
    }
    std::weak_ptr<ConnectionCore> self = weak_from_this();
    try {
      connection_.work_queue().schedule(ProtonDuration(kDrainWait), [self] {
        if (auto core = self.lock()) core->FinishClosing();
      });
    } catch (const std::exception&) {
      FinishClosing();
    }
  }

  void FinishClosing() {
    if (ended_) return;
    ReleaseHeld();
    {
      std::lock_guard inbox(inboxMu_);
      ended_ = true;
    }
    try {
      if (connection_ && connection_.active()) connection_.close();
    } catch (const std::exception&) {
    }
  }

  // Every delivery still held goes back to the queue at once, rather than
  // when its lock expires.
  void ReleaseHeld() {
    for (auto& [sequence, held] : held_) {
      try {
        held.delivery.release();
      } catch (const std::exception&) {
      }
    }
    held_.clear();
  }

  // ---- Locks ---------------------------------------------------------------

  // Where the replies of an entity's $management node go.
  static std::string ManagementReplyAddress(std::size_t entity) {
    return fmt::format("voltarine-management-replies-{}", entity);
  }

  void OpenManagement(Entity& e) {
    const std::string node = e.address + std::string(kManagementSuffix);
    const std::string replyTo = ManagementReplyAddress(IndexOf(e));
    e.management = connection_.open_sender(node, proton::sender_options().name(replyTo + "-requests"));
    e.managementReplies = OpenReplyReceiver(node, replyTo, replyTo);
    e.managementUsable = true;
  }

  void ManagementRefused(Entity& e, const proton::error_condition& condition) {
    if (!e.managementUsable) return;
    e.managementUsable = false;
    Logf(LogLevel::kWarning, "IRIS refused the {}'s management node, so its locks are not renewed: {}", e.name(), condition.what());
  }

  void ScheduleLockTick() {
    std::weak_ptr<ConnectionCore> self = weak_from_this();
    try {
      connection_.work_queue().schedule(ProtonDuration(kLockTick), [self] {
        auto core = self.lock();
        if (!core || core->ended_) return;
        core->RenewDueLocks();
        core->ScheduleLockTick();
      });
    } catch (const std::exception&) {
      // The connection is closing: nothing is held any more.
    }
  }

  // Asks for the renewal of each held lock half-way through its time.
  void RenewDueLocks() {
    const SteadyTime now = std::chrono::steady_clock::now();
    for (auto& [sequence, held] : held_) {
      if (held.renewing || held.lockLost || !held.lockToken || held.renewAt > now) continue;
      Entity& e = entities_[held.entity];
      if (!e.managementUsable || !e.management.active() || e.management.credit() <= 0) continue;
      RequestRenewal(e, sequence, held);
    }
  }

  void RequestRenewal(Entity& e, std::uint64_t sequence, Held& held) {
    proton::message request;
    const std::string id = fmt::format("renew-lock-{}", ++managementRequests_);
    request.id(proton::message_id(id));
    request.reply_to(ManagementReplyAddress(held.entity));
    request.properties().put("operation", std::string(kRenewLock));
    std::map<std::string, proton::value> body;
    body["lock-tokens"] = std::vector<proton::uuid>{*held.lockToken};
    request.body(body);
    try {
      e.management.send(request);
      held.renewing = true;
      renewalRequests_[id] = sequence;
    } catch (const std::exception& ex) {
      Logf(LogLevel::kWarning, "cannot renew the lock of IRIS message {}: {}", held.messageId, ex.what());
    }
  }

  void RenewalReply(const proton::message& reply) {
    auto request = renewalRequests_.find(IdText(reply.correlation_id()));
    if (request == renewalRequests_.end()) return;
    const std::uint64_t sequence = request->second;
    renewalRequests_.erase(request);
    auto it = held_.find(sequence);
    if (it == held_.end()) return;  // settled meanwhile
    Held& held = it->second;
    held.renewing = false;
    const std::int64_t status = IntegerOf(reply.properties().get("statusCode"));
    if (status == 200) {
      std::chrono::milliseconds left = kAssumedLock;
      if (auto expirations = MapMember(reply.body(), "expirations")) {
        try {
          std::vector<proton::timestamp> until;
          proton::get(*expirations, until);
          if (!until.empty()) left = LockLeft(until.front());
        } catch (const std::exception&) {
        }
      }
      held.renewAt = std::chrono::steady_clock::now() + left / 2;
      return;
    }
    held.lockLost = true;
    Logf(LogLevel::kWarning, "IRIS did not renew the lock of message {}: {} {}; it will be delivered again", held.messageId, status,
         ValueText(reply.properties().get("statusDescription")));
  }

  // ---- The end -------------------------------------------------------------

  void Push(std::shared_ptr<QueueMessage> message) {
    {
      std::lock_guard lock(inboxMu_);
      inbox_.push_back(std::move(message));
    }
    inboxCv_.notify_all();
  }

  void SetOpened(Status status) {
    if (openedSet_) return;
    openedSet_ = true;
    opened_.set_value(std::move(status));
  }

  // The connection is over: the first failure is kept (Open's answer, or the
  // last item handed out) and the connection closed.
  void Fail(Error error) {
    {
      std::lock_guard lock(inboxMu_);
      if (ended_) return;
      ended_ = true;
    }
    held_.clear();
    if (!openedSet_) {
      SetOpened(voltarine::Fail(std::move(error)));
    } else {
      auto end = std::make_shared<QueueMessage>();
      end->error = std::move(error);
      Push(std::move(end));
    }
    try {
      if (connection_ && connection_.active()) connection_.close();
    } catch (const std::exception&) {
    }
  }

  QueueSettings settings_;
  const std::string host_;
  AccessToken token_;
  const std::chrono::seconds firstLifetime_;
  const std::shared_ptr<TokenWish> tokenWish_ = std::make_shared<TokenWish>();

  proton::connection connection_;
  proton::sender cbsSender_;
  proton::receiver cbsReceiver_;
  std::array<Entity, 2> entities_;
  std::deque<std::size_t> tokensToPut_;                        // entities whose token goes out next
  std::map<std::string, std::size_t> tokenRequestEntity_;      // put-token request id -> entity
  std::map<std::string, std::uint64_t> renewalRequests_;       // renew-lock request id -> delivery
  std::uint64_t tokenRequests_ = 0;
  std::uint64_t managementRequests_ = 0;
  std::uint64_t deliveries_ = 0;
  std::map<std::uint64_t, Held> held_;
  std::deque<std::size_t> recentBodies_;  // the sizes of the last creditWindow bodies received
  bool closing_ = false;     // the links' credit is being drained before the close
  int drainsPending_ = 0;

  std::promise<Status> opened_;
  bool openedSet_ = false;

  mutable std::mutex inboxMu_;
  std::condition_variable_any inboxCv_;
  std::deque<std::shared_ptr<QueueMessage>> inbox_;
  bool ready_ = false;
  bool ended_ = false;
  bool endHandedOut_ = false;

  struct Settlement {
    std::uint64_t sequence;
    bool accept;
  };
  std::mutex workMu_;
  proton::work_queue* work_ = nullptr;  // the connection's, while it is open
  std::vector<Settlement> settlements_;  // asked for, not yet taken by the connection's thread
  bool settlementsQueued_ = false;       // a task to take them is on the work queue
};

void QueueMessage::Complete() const {
  if (auto c = core.lock()) c->Settle(sequence, true);
}

void QueueMessage::Abandon() const {
  if (auto c = core.lock()) c->Settle(sequence, false);
}

struct QueueConnection::Running {
  std::shared_ptr<ConnectionCore> core;
  std::unique_ptr<proton::container> container;
  std::thread thread;
  std::future<void> ended;  // ready once the container has stopped running
  std::jthread renewer;     // renews the token before it expires

  // Fetches a new token before the one in use expires, off the connection's
  // thread, and hands it over; a renewal that cannot reach the endpoint is
  // tried again every 30 s.
  static void RenewTokens(std::stop_token stop, std::shared_ptr<ConnectionCore> core) {
    auto delay = RenewalDelay(core->firstLifetime());
    const std::shared_ptr<TokenWish> wish = core->tokenWish();
    while (wish->Wait(stop, delay)) {
      Result<AccessToken> token = FetchToken(core->settings().token);
      if (token) {
        delay = RenewalDelay(token->lifetime);
        core->Renewed(std::move(*token));
      } else if (token.error().kind() == ErrorKind::kLostConnection) {
        LogLine(LogLevel::kWarning, token.error().Wrap("renewing the IRIS token").text());
        delay = kRenewalRetry;
      } else {
        core->RenewalFailed(token.error());
        return;
      }
    }
  }

  // The settlements asked for go out before the connection closes; the
  // container is stopped outright when the peer does not answer in time.
  void Stop() {
    if (renewer.joinable()) {
      renewer.request_stop();
      renewer.join();
    }
    if (!thread.joinable()) return;
    if (core->CloseAfterSettlements()) (void)ended.wait_for(kGracefulClose);
    core->Detach();
    container->stop();
    thread.join();
  }
};

QueueConnection::QueueConnection(std::unique_ptr<Running> running) : running_(std::move(running)) {}

QueueConnection::~QueueConnection() { Close(); }

Result<std::unique_ptr<QueueConnection>> QueueConnection::Open(QueueSettings settings) {
  Result<AccessToken> token = FetchToken(settings.token);
  if (!token) return Fail(token.error());
  Result<std::unique_ptr<QueueConnection>> connection = Start(std::move(settings), std::move(*token));
  if (!connection) return connection;
  Running& held = *(*connection)->running_;
  held.renewer = std::jthread(Running::RenewTokens, held.core);
  return connection;
}

Status QueueConnection::Probe(QueueSettings settings, AccessToken token) {
  settings.creditWindow = 0;
  settings.deadLetterCreditWindow = 0;
  Result<std::unique_ptr<QueueConnection>> connection = Start(std::move(settings), std::move(token));
  if (!connection) return Fail(connection.error());
  (*connection)->Close();
  return Ok();
}

Result<std::unique_ptr<QueueConnection>> QueueConnection::Start(QueueSettings settings, AccessToken token) {
  const auto openTimeout = settings.openTimeout;
  auto running = std::make_unique<Running>();
  running->core = std::make_shared<ConnectionCore>(std::move(settings), std::move(token));
  running->container = std::make_unique<proton::container>(*running->core);
  std::future<Status> opened = running->core->Opened();
  std::promise<void> ended;
  running->ended = ended.get_future();
  running->thread = std::thread([container = running->container.get(), ended = std::move(ended)]() mutable {
    // It feeds the receiver and settles for the loader, once a message each:
    // its wake-ups need not pre-empt them (core/scheduling.h).
    (void)RunAsBatchThread();  // without it the thread only runs as before
    pthread_setname_np(pthread_self(), "amqp");
    try {
      container->run();
    } catch (const std::exception& e) {
      Logf(LogLevel::kWarning, "the IRIS connection ended: {}", e.what());
    }
    ended.set_value();
  });
  std::unique_ptr<QueueConnection> connection(new QueueConnection(std::move(running)));
  if (opened.wait_for(openTimeout) != std::future_status::ready) {
    connection->Close();
    return Fail(ErrorKind::kLostConnection,
                fmt::format("the IRIS queue link did not open within {} s",
                            std::chrono::duration_cast<std::chrono::seconds>(openTimeout).count()));
  }
  Status status = opened.get();
  if (!status) {
    connection->Close();
    return Fail(status.error());
  }
  return connection;
}

std::shared_ptr<const QueueMessage> QueueConnection::Next(std::stop_token stop) {
  return running_ ? running_->core->Next(stop) : nullptr;
}

bool QueueConnection::connected() const { return running_ && running_->core->connected(); }

void QueueConnection::Close() {
  if (running_) running_->Stop();
}

}  // namespace voltarine::iris
