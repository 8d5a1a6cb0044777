// ASCII case folding, for names that protocols and formats compare without
// regard to case (an XML encoding name, a host, a JSON key, a product name).
//
// Only the letters A-Z and a-z are folded; every other byte, UTF-8 included,
// stays as it is, whatever the process's locale. Pure functions; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace voltarine {

// text with A-Z made a-z.
std::string AsciiLower(std::string_view text);

// text with a-z made A-Z.
std::string AsciiUpper(std::string_view text);

// True when a and b have the same length and differ only in the case of
// ASCII letters.
bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace voltarine
