/*
 * Reads and raises the process's soft limit on open descriptors and works out how many sockets fit
 * under it. Where the kernel reports no limit, processMaximum supplies a finite number, so callers
 * can calculate with the result.
 */
#include "distribution/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace voltarine::distribution {

namespace {

// The kernel's ceiling for one process (fs/nr_open), for an unlimited hard limit.
std::uint64_t processMaximum() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::uint64_t value = 0;
  // A file that is missing, unreadable or holds 0 falls through to 1048576.
  if (in >> value && value > 0) return value;
  return 1024 * 1024;
}

}  // namespace

Result<OpenFilesLimit> RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Failf("getrlimit(RLIMIT_NOFILE): {}", std::strerror(errno));
  // Both fields start as the limit found, so the early return reports an unchanged limit.
  OpenFilesLimit out{limit.rlim_cur, limit.rlim_cur};
  rlim_t hard = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(processMaximum()) : limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= hard) return out;
  limit.rlim_cur = hard;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Failf("setrlimit(RLIMIT_NOFILE): {}", std::strerror(errno));
  out.now = hard;
  return out;
}

std::uint64_t OpenFilesSoftLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? processMaximum() : limit.rlim_cur;
}

std::size_t OpenDescriptors() {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return ec ? 0 : count;
}

std::size_t SocketBudget(std::uint64_t limit, std::size_t openNow, std::size_t reserved) {
  // With limit 1024, reserved 512 and openNow 20, keep is min(512, 256) = 256, taken is 276 and
  // the budget 748.
  std::uint64_t keep = std::min<std::uint64_t>(reserved, limit / 4);
  std::uint64_t taken = keep + openNow;
  return limit > taken ? static_cast<std::size_t>(limit - taken) : 0;
}

}  // namespace voltarine::distribution
