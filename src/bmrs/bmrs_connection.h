// The system's link to the BMRS Data Push Service: a TLS connection to the
// service's STOMP port, a STOMP 1.2 connection over it logged in with the
// operator's scripting key, and one durable subscription to the push topic
// with client-individual acknowledgement.
//
// The entry point connects it once at start-up; the receiver reads
// subscription() and, after a lost connection, calls ConnectToBmrs again on
// the same object, which replaces all three parts. The old ones are ended
// first (with DISCONNECT when they still work): they are usually broken
// already, and the broker refuses a second connection with the same client
// id while the old one is open. Messages
// are acknowledged through the connection that delivered them
// (Message::Ack/Nack), from any thread.
//
// Thread safety: all members may be called from any thread; ConnectToBmrs
// and Close are not meant to run at the same time as each other.
#pragma once

#include <memory>
#include <mutex>

#include "bmrs/stomp_connection.h"
#include "bmrs/subscription.h"
#include "bmrs/transport.h"
#include "core/config.h"
#include "core/result.h"

namespace voltarine::bmrs {

class BmrsConnection {
 public:
  BmrsConnection() = default;
  ~BmrsConnection();
  BmrsConnection(const BmrsConnection&) = delete;
  BmrsConnection& operator=(const BmrsConnection&) = delete;

  // connectTLS, connectToStomp and createSubscription in this order; the
  // first error unchanged: "failed to connect to BMRS: ...", "failed to
  // connect to BMRS Queue: ..." or "error creating subscription: ...".
  [[nodiscard]] Status ConnectToBmrs(const Config& config);

  // The current subscription (replaced by a reconnection); null when none.
  std::shared_ptr<Subscription> subscription() const;
  std::shared_ptr<StompConnection> stompConnection() const;

  // Ends delivery on the subscription, sends DISCONNECT and waits (at most
  // five seconds) for its receipt, then closes the TLS connection. Every
  // acknowledgement sent before has then reached the broker.
  void Close();

  // The three steps of ConnectToBmrs. Each stores its result (empty on
  // failure) in its member and leaves the later members alone.
  [[nodiscard]] Status connectTLS(const Config& config);
  [[nodiscard]] Status connectToStomp(const Config& config);
  [[nodiscard]] Status createSubscription(const Config& config);

 private:
  // Ends what the members hold (DISCONNECT with a short wait when the
  // connection still works); the members keep their values.
  void release();

  mutable std::mutex mu_;  // guards the three members
  std::shared_ptr<Subscription> Subscription_;
  std::shared_ptr<TlsConnection> TcpConnection_;
  std::shared_ptr<StompConnection> StompConnection_;
};

}  // namespace voltarine::bmrs
