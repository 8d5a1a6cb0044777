// The standard log line and the fatal exit.
//
// A log line carries a level (the syslog priorities sd-daemon(3) names:
// error 3, warning 4, notice 5, info 6, debug 7) and goes to standard error
// in one of two forms:
// - text: the local date and time with the zone's offset, the level's word,
//   then the text ("2021/06/17 11:15:30 +0100 INFO Connecting to ...");
// - journal: the level as "<6>" and the text, no time stamp (the journal
//   keeps its own); each line of a text that holds several gets the prefix,
//   since the journal reads every line as an entry.
// The journal form is chosen at start when standard error is the journal
// (JOURNAL_STREAM names its device and inode, systemd's rule), the text form
// otherwise; SetLogFormat (the --log-format option) forces either.
// An error or a warning is always one line: the lines of its text are joined
// with "; " (FoldLines). A line feed ends every line. Lines from several
// threads never interleave. Standard output is not touched here, but for
// the few log lines written there on purpose (WriteLogLine): it carries
// only the lines the system prints there.
//
// Threads: every function may be called from any thread; SetLogFormat is
// meant for start-up, before other threads log.
#pragma once

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/result.h"

namespace voltarine {

enum class LogLevel { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

enum class LogFormat { kText, kJournal };

// "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG".
std::string_view LogLevelWord(LogLevel level);

// "journal" or "text" (the --log-format values); none for another text.
std::optional<LogFormat> ParseLogFormat(std::string_view name);

// The form of lines written to fd: journal when journalStream (the value of
// JOURNAL_STREAM, "DEVICE:INODE"; may be null) names fd's device and inode.
LogFormat DetectLogFormat(int fd, const char* journalStream);

// Forces the form of every later line (standard error's and standard
// output's alike).
void SetLogFormat(LogFormat format);

// The lines of a text as one: trailing line ends dropped, each line end
// inside (with the blanks that indent the next line) made "; ".
std::string FoldLines(std::string_view text);

// The whole line for a given moment, line feed included.
std::string FormatLogLine(LogFormat format, std::time_t when, LogLevel level, std::string_view text);
// The text form at info level.
std::string FormatLogLine(std::time_t when, std::string_view text);

// Writes one log line for the current moment to standard error.
void LogLine(LogLevel level, std::string_view text);
inline void LogLine(std::string_view text) { LogLine(LogLevel::kInfo, text); }

// Writes one log line to out (standard output's statement log), in the form
// out's own stream takes, and flushes it.
void WriteLogLine(std::FILE* out, LogLevel level, std::string_view text);

template <typename... Args>
void Logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  LogLine(level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(LogLevel::kInfo, fmt::format(format, std::forward<Args>(args)...));
}

// When status holds an error: logs message immediately followed by the
// error's text (no separator is added) at error level and ends the process
// with the status of the error's kind (exit_status.h: 1, or 78 for a
// configuration error). The process ends at once, with its buffered
// output flushed but without exit handlers or static destructors: other
// threads may still be running (a server, a check for updates), and
// destroying what they use beside them can crash the process on its way
// out. Nothing durable depends on those handlers: the end is a crash's,
// which every store of the program survives.
void ExitIfError(const Status& status, std::string_view message);

template <typename T>
void ExitIfError(const Result<T>& result, std::string_view message) {
  if (!result) ExitIfError(Status(std::unexpected(result.error())), message);
}

}  // namespace voltarine
