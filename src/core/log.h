// The standard log line and the fatal exit.
//
// A standard log line goes to standard error and starts with the local date
// and time ("2021/06/17 11:15:30 "), then the text; a line feed is added when
// the text does not end with one. Lines from several threads never interleave.
// Standard output is not touched here: it carries only the lines the system
// prints there on purpose.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/result.h"

namespace voltarine {

// The whole line for a given moment, line feed included.
std::string FormatLogLine(std::time_t when, std::string_view text);

// Writes one standard log line for the current moment.
void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// When status holds an error: logs message immediately followed by the
// error's text (no separator is added) and ends the process with the status
// of the error's kind (exit_status.h: 1, or 78 for a configuration error).
void ExitIfError(const Status& status, std::string_view message);

template <typename T>
void ExitIfError(const Result<T>& result, std::string_view message) {
  if (!result) ExitIfError(Status(std::unexpected(result.error())), message);
}

}  // namespace voltarine
