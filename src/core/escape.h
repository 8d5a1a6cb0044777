// Backslash escapes of single bytes, as the string literals of text formats
// write them.
//
// A format's table lists the bytes it writes as a fixed escape text;
// AppendEscape appends one byte's text from such a table. Bytes a table does
// not list (other control characters, say) are left to the caller, since
// each format spells those its own way (\u00XX in JSON, \xXX in Go).
// kQuotedStringEscapes holds the short escapes that JSON and Go string
// literals share.
//
// Constant data and pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace voltarine {

// One byte and the text that stands for it inside a string literal.
struct ByteEscape {
  char byte;
  std::string_view text;
};

// The short escapes of JSON and Go string literals: \" \\ \n \r \t.
inline constexpr ByteEscape kQuotedStringEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"},
};

// Appends the text that table gives for c to out and returns true; returns
// false, appending nothing, when table does not list c.
bool AppendEscape(std::string& out, char c, std::span<const ByteEscape> table);

}  // namespace voltarine
