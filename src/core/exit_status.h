// The status the process ends with, chosen by the kind of the error that
// ends it, so that a service manager can tell a failure worth a restart from
// one that no restart can mend:
//
//   0   a clean run, or a clean stop
//   1   a failure a later start may not meet (a database or broker lost or
//       unreachable, a disk full, ...): restart after a pause
//   2   a usage error: the command line cannot be run as given
//   78  a configuration or credential error (EX_CONFIG of sysexits.h):
//       credentials or a queue or database refused, missing rights, an unsafe
//       secret file; restarting changes nothing until the operator does
//
// This is the one place that maps kinds to statuses. No state; any thread.
#pragma once

#include "core/result.h"

namespace voltarine {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitConfiguration = 78;

int ExitStatusOf(ErrorKind kind);

}  // namespace voltarine
