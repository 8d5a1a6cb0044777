// Keeping secrets out of texts that people see.
//
// Redact replaces every occurrence of each non-empty secret in a text with
// kRedacted, in each form a secret takes when a peer quotes it back: as it
// is; percent-encoded as in a URL or a form body (every byte but the
// unreserved A-Z a-z 0-9 - . _ ~ as %XX, in upper- or lower-case hex, a space
// as %20 or as +); and escaped inside a JSON string (\" \\ \n \r \t \b \f,
// other control bytes as \u00XX, "/" as it is or as \/). Used wherever a text
// that came from outside (a broker's error message, a header, a token
// endpoint's reply, a quarantined body) may quote a credential before it is
// logged, returned in an error or stored. Pure; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace voltarine {

inline constexpr std::string_view kRedacted = "xxxxx";

std::string Redact(std::string_view text, std::initializer_list<std::string_view> secrets);

}  // namespace voltarine
