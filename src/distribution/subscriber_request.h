// What a subscriber's WebSocket request asks for, read from its target and
// headers, and the checks the server makes of it before the upgrade. Pure
// functions, no I/O; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voltarine::distribution {

// The longest subscriberId accepted, in bytes (decoded): it is a key of both
// stores, so a longer one would let anyone grow them for good.
inline constexpr std::size_t kMaxSubscriberIdBytes = 256;

struct SubscriberRequest {
  std::string subscriberId;               // first "subscriberId" value; empty when missing
  std::vector<std::string> messageTypes;  // empty: every type the queue serves
  std::optional<std::string> token;       // first "token" value (browsers cannot set headers)
};

// Reads the query of a request target ("/any/path?subscriberId=a&messageTypes=FREQ,PN").
// Names are case-sensitive and only the first value of each counts; "+" and
// percent escapes are decoded. "messageTypes" is trimmed of white space as a
// whole and split at every ","; its items are left as they are. A target that
// cannot be read yields an empty request (no subscriber id).
SubscriberRequest ParseSubscriberRequest(std::string_view target);

// A name a queue open to every type serves: 1 to 60 ASCII letters, digits
// and underscores (a dataset's name).
inline constexpr std::size_t kMaxOpenTypeName = 60;
bool IsOpenTypeName(std::string_view type);

// The items of wanted that are not in known (with known empty: that are not
// open type names), in the order asked, each once.
std::vector<std::string> UnknownMessageTypes(const std::vector<std::string>& wanted,
                                             const std::vector<std::string>& known);

// The token of an "Authorization: Bearer TOKEN" header value (scheme in any
// letter case); nullopt for any other value.
std::optional<std::string_view> BearerToken(std::string_view authorization);

// The origin check of the handshake: no Origin header; an Origin equal to
// one of allowed (letter case ignored, a trailing "/" of either ignored); or
// the same origin, an Origin whose host and port are the Host header's
// (letter case ignored), where that Host is one a DNS-rebinding page cannot
// send: an IP literal (IPv4, or IPv6 in brackets), "localhost", or the host
// of one of allowed. A page of any other name that resolves to this server
// would otherwise pass as the server's own.
bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host,
                   const std::vector<std::string>& allowed = {});

// A comma-separated list of origins ("https://a.example,http://b.example:8080"):
// items trimmed of white space, empty items dropped.
std::vector<std::string> ParseOriginList(std::string_view list);

// Text from outside (ids, flow names, frames) made safe for a log line or a
// reply: printable ASCII is kept, '\\' and '"' are escaped, every other byte is
// written as \xNN; the result is cut at about maxBytes and then says how many
// bytes of the original were left out.
std::string EscapeForLog(std::string_view text, std::size_t maxBytes = 128);

// A list of texts as a Go-style literal, []string{"FREQ", " PN"}, for logs;
// each item escaped and cut as by EscapeForLog, and at most 16 items shown.
std::string GoStringSliceLiteral(const std::vector<std::string>& items);

}  // namespace voltarine::distribution
