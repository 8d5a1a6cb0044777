/*
 * Maps an error's kind to the process's exit status; a kind without its own case gets
 * kExitFailure.
 */
#include "core/exit_status.h"

namespace voltarine {

int ExitStatusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUsage:
      return kExitUsage;
    case ErrorKind::kConfiguration:
      return kExitConfiguration;
    default:
      return kExitFailure;
  }
}

}  // namespace voltarine
