// What a subscriber's WebSocket request asks for, read from its target and
// headers. Pure functions, no I/O; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voltarine::distribution {

struct SubscriberRequest {
  std::string subscriberId;               // first "subscriberId" value; empty when missing
  std::vector<std::string> messageTypes;  // empty: every type the queue serves
};

// Reads the query of a request target ("/any/path?subscriberId=a&messageTypes=FREQ,PN").
// Names are case-sensitive and only the first value of each counts; "+" and
// percent escapes are decoded. "messageTypes" is trimmed of white space as a
// whole and split at every ","; its items are left as they are. A target that
// cannot be read yields an empty request (no subscriber id).
SubscriberRequest ParseSubscriberRequest(std::string_view target);

// The origin check of the handshake: no Origin header, or an Origin whose
// host and port are the Host header's (letter case ignored).
bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host);

// A list of texts as a Go-style literal, []string{"FREQ", " PN"}, for logs.
std::string GoStringSliceLiteral(const std::vector<std::string>& items);

}  // namespace voltarine::distribution
