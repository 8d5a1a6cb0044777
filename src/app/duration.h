// Durations on the command line: a sequence of decimal numbers, each with an
// optional fraction and a unit suffix (ns, us, µs, ms, s, m, h), such as
// "100ms", "1m30s" or "1.5h"; "0" alone is zero. A leading '+' is allowed;
// negative durations are refused (nothing here can wait a negative time), as
// are durations beyond the range of a signed 64-bit nanosecond count.
// Pure function; any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "core/result.h"

namespace voltarine::app {

// Errors name the text: "time: missing unit in duration \"10\"",
// "time: unknown unit \"x\" in duration \"10x\"", "time: invalid duration \"\"".
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace voltarine::app
