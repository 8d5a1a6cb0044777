/*
 * Builds log lines and writes them to a stdio stream. LogLine and WriteLogLine look up the
 * stream's form, have FormatLogLine build the complete line, and pass it to Write, which holds a
 * lock while it writes and flushes. The forms are detected once, on first use, and kept in
 * atomics, so SetLogFormat can replace them while other threads read. ExitIfError logs through the
 * same path before it ends the process.
 */
#include "core/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/exit_status.h"

namespace voltarine {
namespace {

// The form of each stream's lines: detected on first use, or forced.
struct Formats {
  std::atomic<LogFormat> err;
  std::atomic<LogFormat> out;
};

// Each stream is tested by its own descriptor, so standard error can take the journal form while
// standard output, sent to a file, takes text.
Formats& CurrentFormats() {
  static Formats formats{DetectLogFormat(STDERR_FILENO, std::getenv("JOURNAL_STREAM")),
                         DetectLogFormat(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"))};
  return formats;
}

// A stream other than stdout takes standard error's form.
std::atomic<LogFormat>& FormatOf(std::FILE* stream) {
  return stream == stdout ? CurrentFormats().out : CurrentFormats().err;
}

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

// "+0100", "-0330": the zone's offset east of UTC.
std::string ZoneOffset(const std::tm& local) {
  const long offset = local.tm_gmtoff;
  // The sign is removed before dividing, so neither part comes out negative: -12600 seconds give
  // 210 minutes, printed as "-0330".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{:02d}{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

void Write(std::FILE* stream, const std::string& line) {
  // One mutex serves all streams, so lines stay whole even when both streams lead to the same
  // place.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string_view LogLevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "ERROR";
    case LogLevel::kWarning: return "WARNING";
    case LogLevel::kNotice: return "NOTICE";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kDebug: return "DEBUG";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "INFO";
}

std::optional<LogFormat> ParseLogFormat(std::string_view name) {
  if (name == "journal") return LogFormat::kJournal;
  if (name == "text") return LogFormat::kText;
  return std::nullopt;
}

LogFormat DetectLogFormat(int fd, const char* journalStream) {
  if (journalStream == nullptr) return LogFormat::kText;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  // The extra %c detects trailing text: "8:123" converts two fields and is accepted, "8:123x"
  // converts three and is refused.
  if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &end) != 2) return LogFormat::kText;
  struct stat st {};
  if (fstat(fd, &st) != 0) return LogFormat::kText;
  const bool same = static_cast<unsigned long long>(st.st_dev) == device &&
                    static_cast<unsigned long long>(st.st_ino) == inode;
  return same ? LogFormat::kJournal : LogFormat::kText;
}

void SetLogFormat(LogFormat format) {
  CurrentFormats().err.store(format);
  CurrentFormats().out.store(format);
}

std::string FoldLines(std::string_view text) {
  while (!text.empty() && IsLineEnd(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  // A whole run of line ends and blanks yields one separator: "a\r\n\n  b" becomes "a; b". Blanks
  // before a line end are copied as they are.
  for (std::size_t i = 0; i < text.size();) {
    if (!IsLineEnd(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    while (i < text.size() && (IsLineEnd(text[i]) || text[i] == ' ' || text[i] == '\t')) ++i;
    out.append("; ");
  }
  return out;
}

std::string FormatLogLine(LogFormat format, std::time_t when, LogLevel level, std::string_view text) {
  // Declared outside the block because text becomes a view into it and is read until the line is
  // built.
  std::string folded;
  // Lower numbers are more severe, so this selects errors (3) and warnings (4).
  if (level <= LogLevel::kWarning) {
    folded = FoldLines(text);
    text = folded;
  }
  std::string line;
  if (format == LogFormat::kJournal) {
    const std::string prefix = fmt::format("<{}>", static_cast<int>(level));
    // Without this, the loop would put a prefix after the final line feed and so add an empty
    // entry. At info level "a\nb\n" becomes "<6>a\n<6>b\n".
    if (text.ends_with('\n')) text.remove_suffix(1);
    line = prefix;
    for (char c : text) {
      line.push_back(c);
      if (c == '\n') line.append(prefix);
    }
    line.push_back('\n');
    return line;
  }
  std::tm local{};
  // The reentrant form is needed: lines are formatted before Write takes its lock, so several
  // threads may be here at once.
  localtime_r(&when, &local);
  line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {} {} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ZoneOffset(local),
                     LogLevelWord(level));
  line.append(text);
  // The stamp and level are already in line, so back() is valid even when text is empty.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

std::string FormatLogLine(std::time_t when, std::string_view text) {
  return FormatLogLine(LogFormat::kText, when, LogLevel::kInfo, text);
}

void LogLine(LogLevel level, std::string_view text) {
  Write(stderr, FormatLogLine(FormatOf(stderr).load(), std::time(nullptr), level, text));
}

void WriteLogLine(std::FILE* out, LogLevel level, std::string_view text) {
  Write(out, FormatLogLine(FormatOf(out).load(), std::time(nullptr), level, text));
}

void ExitIfError(const Status& status, std::string_view message) {
  if (status) return;
  LogLine(LogLevel::kError, fmt::format("{}{}", message, status.error().text()));
  // _Exit need not flush stdio buffers, so every open output stream is flushed first.
  std::fflush(nullptr);
  std::_Exit(ExitStatusOf(status.error().kind()));
}

}  // namespace voltarine
