// The process's open-files limit, as the message server sees it.
//
// Every subscriber connection holds a descriptor, and so does every file the
// queue's LevelDB stores open (tables, logs, locks): running out of them makes
// LevelDB fail the next write, and the queue cannot take messages any more.
// So the server raises the soft limit to the hard one at start and keeps a
// reserve of descriptors that connections may never take.
//
// Plain functions on the calling process; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace voltarine::distribution {

struct OpenFilesLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t now = 0;     // the soft limit in force (the hard limit when raised)
};

// Raises the soft RLIMIT_NOFILE to the hard one (an unlimited hard limit
// counts as the system's per-process maximum). Fails only when the limit
// cannot be read or set; the limit is then left as it was.
[[nodiscard]] Result<OpenFilesLimit> RaiseOpenFilesLimit();

// The soft RLIMIT_NOFILE in force (1024 when it cannot be read; an
// unlimited one counts as the system's per-process maximum).
std::uint64_t OpenFilesSoftLimit();

// The descriptors this process has open now (counted in /proc/self/fd);
// 0 when they cannot be counted.
std::size_t OpenDescriptors();

// How many sockets the server may hold at once under a soft limit, with
// openNow descriptors already taken and reserved kept back for the queue and
// the rest of the process (at most a quarter of the limit is kept back).
std::size_t SocketBudget(std::uint64_t limit, std::size_t openNow, std::size_t reserved);

}  // namespace voltarine::distribution
