// How a thread competes for the CPU.
//
// RunAsBatchThread marks the calling thread (and only it) as a batch thread:
// when it is woken it does not pre-empt the thread that is running, it waits
// for a CPU to come free or for the running thread's time slice to end. Its
// share of the CPU stays the same as any other thread's; only its wake-ups
// yield. Meant for threads that feed a busier thread and have room to wait a
// few milliseconds: the STOMP client's I/O thread and the receiver, which
// are woken once per message by the loader (an ACK to write, room in the
// channel) and would otherwise interrupt it each time.
//
// Fails where the platform has no such policy; the thread then runs as before.
#pragma once

#include "core/result.h"

namespace voltarine {

[[nodiscard]] Status RunAsBatchThread();

}  // namespace voltarine
