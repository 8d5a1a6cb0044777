// Keeping secrets out of texts that people see.
//
// Redact replaces every occurrence of each non-empty secret in a text with
// kRedacted. Used wherever a text that came from outside (a broker's error
// message, a header) may quote a credential before it is logged, returned
// in an error or stored. Pure; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace voltarine {

inline constexpr std::string_view kRedacted = "xxxxx";

std::string Redact(std::string_view text, std::initializer_list<std::string_view> secrets);

}  // namespace voltarine
