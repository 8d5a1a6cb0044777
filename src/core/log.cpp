#include "core/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/exit_status.h"

namespace voltarine {

std::string FormatLogLine(std::time_t when, std::string_view text) {
  std::tm local{};
  localtime_r(&when, &local);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                 local.tm_sec);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void LogLine(std::string_view text) {
  static std::mutex mu;
  std::string line = FormatLogLine(std::time(nullptr), text);
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void ExitIfError(const Status& status, std::string_view message) {
  if (status) return;
  LogLine(fmt::format("{}{}", message, status.error().text()));
  std::fflush(stdout);
  std::exit(ExitStatusOf(status.error().kind()));
}

}  // namespace voltarine
