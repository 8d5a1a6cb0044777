// The IRIS queue: one AMQP 1.0 connection over TLS to the Service Bus
// namespace, authorised by claims-based security, with a receiver link in
// peek-lock on the client's queue and one on its dead-letter sub-queue.
//
// Open fetches an access token (token.h), connects to the AMQP host with
// SASL ANONYMOUS, TLS checked against OpenSSL's default trust (the system's
// roots, or the file SSL_CERT_FILE names) and the namespace's host name
// (<namespace>.servicebus.windows.net, also the connection's virtual host,
// whichever address --amqp-host gives), puts the token to the "$cbs" node
// (type "jwt", audience sb://<namespace host>/<queue>) and attaches the
// receiver link (receiver settles first). It returns once the link is open,
// or the first failure, within openTimeout.
//
// Credit. A link holds at most its window (creditWindow,
// deadLetterCreditWindow) of deliveries unsettled and credit outstanding
// together, and the bodies held unsettled are bounded by bytes: credit is
// granted only while the bodies held, and as many more bodies as all the
// credit outstanding may bring, each counted at the size of the largest of
// the last creditWindow bodies received (maxBodyBytes before the first),
// stay within heldBodyBytes. A link with nothing held and no credit always
// gets credit for one message, however large. So a queue of small messages
// is read creditWindow at a time, and one of large messages one at a time
// (the first message of a connection comes alone). Credit is granted again
// as deliveries are settled and as they arrive.
//
// The dead-letter sub-queue <queue>/$deadletterqueue, where the service
// moves a message after too many failed deliveries, is read on the same
// connection with a token put for its own audience, at most
// deadLetterCreditWindow deliveries at once; its messages are handed out
// like the queue's, marked deadLettered. When the service refuses its token
// or its link, that is logged once and the queue is read alone.
//
// Locks: the service locks each message it hands out (prefetched ones too)
// for the queue's lock duration, read from each message's
// x-opt-locked-until (30 s assumed when absent). Once half of it has passed
// and the message is still held, the lock is renewed with
// com.microsoft:renew-lock on the entity's $management node, the lock token
// being the delivery tag (a GUID in .NET byte order) or x-opt-lock-token; and
// so on while it is held. A lock the service says is lost (the message will
// come again, counted once more) is logged and no longer renewed.
//
// The token is put again, for each entity, on the same connection before it
// expires (RenewalDelay); a renewal that cannot reach the token endpoint is
// tried again every 30 s while the token lasts.
//
// Detaches the service makes on its own are handled where they happen:
// "amqp:link:detach-forced" for an idle link (IdleTimerExpired) attaches the
// link again at once; for a token to renew (RenewToken) fetches a new token,
// puts it and attaches again. The deliveries of a detached link can no
// longer be settled: they come again once their locks expire. Each is
// logged with its cause.
//
// Next hands out the deliveries in order. Complete, from any thread, accepts
// a delivery: the queue removes the message for good. A message never
// completed (the program crashed, the connection was lost) is made available
// again by the queue when its lock expires, on this or a later connection.
// Abandon releases it at once; so does Close for every delivery still held.
//
// Failures (from Open, or as the last item Next hands out) say what went
// wrong, their kind telling the receiver whether to try again:
// - kLostConnection: the connection or link was lost, the service closed the
//   connection (amqp:connection:forced), the token endpoint could not be
//   reached, or "another connection holds this queue" (a previous connection
//   of ours may linger at the service for a while);
// - kConfiguration: nothing a new connection could mend: the credentials were
//   refused, the token was refused for this queue (401, 403), the queue does
//   not exist, access to it was refused;
// - kUnspecified: any other refusal of the token by the service.
// No text holds the secret or the token.
//
// Threads: the connection runs on a thread of its own (Qpid Proton's
// container, named "amqp", a batch thread: core/scheduling.h); Next is for
// one consumer thread; Complete and Abandon for any (the settlements asked
// for while that thread is busy go out together).
// Closing (or destroying) drains the links' credit (at most a second), so
// that nothing more is sent to this connection, releases the deliveries still
// held, ends the connection and joins its thread, within about a second of
// the connection's end (5 s more when the peer does not answer the close),
// whenever its token is due for renewal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "iris/token.h"

namespace voltarine::iris {

inline constexpr std::string_view kDefaultNamespace = "elexon-insights-iris";
inline constexpr std::string_view kDefaultTenant = "4203b7a0-7773-4de5-b830-8b263a20426e";
inline constexpr std::uint16_t kDefaultAmqpPort = 5671;

struct QueueSettings {
  std::string amqpHost;  // empty: the namespace's host
  std::uint16_t amqpPort = kDefaultAmqpPort;
  std::string namespaceName = std::string(kDefaultNamespace);
  std::string queue;
  TokenRequest token;
  std::uint32_t creditWindow = 20;
  std::uint32_t deadLetterCreditWindow = 2;
  // A larger body is refused (bodyRefusal) and kept only up to this size.
  std::size_t maxBodyBytes = 64 * 1024 * 1024;
  // The bodies held unsettled are kept within this many bytes (see Credit).
  std::size_t heldBodyBytes = 16 * 1024 * 1024;
  std::chrono::milliseconds openTimeout = std::chrono::seconds(30);
};

// <namespace>.servicebus.windows.net
std::string NamespaceHost(std::string_view namespaceName);

// How a put-token refusal of the queue's $cbs node is classed: a token that
// had expired (401 "ExpiredToken: ...") is mended by a new connection with a
// new token (kLostConnection); any other 401 or 403 refuses the credentials
// (kConfiguration); the rest is the service's (kUnspecified).
ErrorKind PutTokenRefusalKind(std::int64_t status, std::string_view description);

// The dead-letter sub-queue of a queue: <queue>/$deadletterqueue.
std::string DeadLetterAddress(std::string_view queue);

class ConnectionCore;  // lives on the connection's thread

// One delivered message, or the failure that ended the connection.
struct QueueMessage {
  std::string messageId;                               // the AMQP message-id as text; empty when it has none
  std::string subject;                                 // the dataset
  std::string sourceFile;                              // application property "source_file_name"
  bool deadLettered = false;                           // from the dead-letter sub-queue
  std::string deadLetterReason;                        // its DeadLetterReason, when given
  std::string body;                                    // the data section's bytes, or the body's text
  std::size_t bodyLength = 0;                          // the body's true length (body may be cut)
  std::optional<Error> bodyRefusal;                    // a body that is neither bytes nor text, or too large
  std::chrono::system_clock::time_point enqueuedTime;  // x-opt-enqueued-time, else when received
  std::uint32_t deliveryCount = 0;
  // What the message carried, as text, for the quarantine: message-id,
  // subject, content-type, delivery-count, then its application properties
  // and message annotations.
  std::vector<std::pair<std::string, std::string>> properties;
  std::optional<Error> error;  // set: the connection ended; nothing else is

  // Accepts (completes) or releases (abandons) the delivery; nothing when
  // its connection has ended. Safe from any thread, more than once.
  void Complete() const;
  void Abandon() const;

  std::weak_ptr<ConnectionCore> core;
  std::uint64_t sequence = 0;
};

class QueueConnection {
 public:
  [[nodiscard]] static Result<std::unique_ptr<QueueConnection>> Open(QueueSettings settings);
  // A preflight of the queue with a token already fetched: connects, puts
  // the token and attaches the queue's receiver link with no credit, then
  // closes (the links detach with the connection). Nothing is taken from the
  // queue. Fails as Open does.
  [[nodiscard]] static Status Probe(QueueSettings settings, AccessToken token);
  ~QueueConnection();
  QueueConnection(const QueueConnection&) = delete;
  QueueConnection& operator=(const QueueConnection&) = delete;

  // The next delivery; a message with error set once the connection has
  // ended; nullptr afterwards, or when stop fired.
  std::shared_ptr<const QueueMessage> Next(std::stop_token stop);

  bool connected() const;
  void Close();

 private:
  struct Running;
  explicit QueueConnection(std::unique_ptr<Running> running);
  // Open and Probe after the token: the connection, once its queue link is
  // open, without the token's renewal.
  [[nodiscard]] static Result<std::unique_ptr<QueueConnection>> Start(QueueSettings settings, AccessToken token);
  std::unique_ptr<Running> running_;
};

}  // namespace voltarine::iris
