#include "core/scheduling.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

namespace voltarine {

Status RunAsBatchThread() {
#ifdef SCHED_BATCH
  sched_param param{};
  // On Linux the policy of pid 0 is the calling thread's alone.
  if (sched_setscheduler(0, SCHED_BATCH, &param) != 0) {
    return Failf("setting the batch scheduling policy: {}", std::strerror(errno));
  }
  return Ok();
#else
  return Fail("the batch scheduling policy is not available here");
#endif
}

}  // namespace voltarine
