// One message as the STOMP client delivers it on a subscription.
//
// A delivered message carries its headers (an ordered list of name/value
// pairs, repeated names allowed), its body, and the STOMP connection it came
// on, through which it is acknowledged. Instead of content, the client may
// deliver an error (a lost connection: "connection closed", or "read timeout"
// when the broker's heart-beats stop); delivery then ends.
//
// A frame that the decoder read to its end but could not take whole (past
// its limits, or a header it could not read; see frame.h) is delivered with
// `refusal` set: its headers and body then hold what was kept, bodyLength the
// body's true length.
//
// Ack()/Nack() send ACK/NACK for this one message (id = its "ack" header) and
// may be called from any thread; they fail when the connection is gone.
// This header is deliberately light (no Asio) so that parsing code can use it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace voltarine::bmrs {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The side of a STOMP connection that acknowledges messages.
class Acknowledger {
 public:
  virtual ~Acknowledger() = default;
  [[nodiscard]] virtual Status Ack(std::string_view ackId) = 0;
  [[nodiscard]] virtual Status Nack(std::string_view ackId) = 0;
};

struct Message {
  Headers headers;
  std::string body;
  std::optional<Error> error;              // set instead of content on a subscription failure
  std::optional<Error> refusal;            // why the frame was not taken whole (kind kFrameRefused)
  std::size_t bodyLength = 0;              // the body's true length
  std::weak_ptr<Acknowledger> connection;  // the STOMP connection that delivered it

  // Value of the first header with exactly this name; empty when none.
  std::string_view Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }

  [[nodiscard]] Status Ack() const { return Acknowledge(true); }
  [[nodiscard]] Status Nack() const { return Acknowledge(false); }

 private:
  Status Acknowledge(bool positive) const {
    auto conn = connection.lock();
    if (!conn) return Fail(ErrorKind::kLostConnection, "connection closed");
    std::string_view id = Header("ack");
    return positive ? conn->Ack(id) : conn->Nack(id);
  }
};

}  // namespace voltarine::bmrs
