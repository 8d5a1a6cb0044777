// Test support: waiting for an observable state with a deadline, in place of
// sleeping for a guessed time.
//
// WaitUntil(predicate, timeout) calls the predicate until it returns true or
// the timeout has passed, and returns the predicate's last answer, so a test
// asserts on it and fails at the deadline instead of hanging or racing. The
// predicate runs on the calling thread, about every millisecond; it must be
// safe to call from there (atomics, or a call that takes its own lock).
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace voltarine::testing {

// Far beyond what any awaited state needs on a loaded machine: it only bounds
// a test that would otherwise hang.
inline constexpr std::chrono::seconds kWaitDeadline{10};

template <typename Predicate>
[[nodiscard]] bool WaitUntil(Predicate&& predicate,
                             std::chrono::steady_clock::duration timeout = kWaitDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace voltarine::testing
