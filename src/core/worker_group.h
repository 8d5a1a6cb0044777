// A group of workers with shared cancellation and first-error reporting.
//
// Each worker runs on a thread of its own and receives the group's stop token.
// The token is derived from the parent token given at construction (a stop of
// the parent stops the group) and is used for nothing else. The first worker
// that returns an error has it kept and triggers the token; Wait() returns once
// every worker has returned, giving that first error or success.
//
// Thread safety: Go() and Wait() from the owner's thread; workers may run
// concurrently with anything. The destructor waits for the workers.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/result.h"

namespace voltarine {

class WorkerGroup {
 public:
  explicit WorkerGroup(std::stop_token parent = {});
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void Cancel() { source_.request_stop(); }

  void Go(std::function<Status(std::stop_token)> worker);
  [[nodiscard]] Status Wait();

 private:
  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> parentLink_;
  std::mutex mu_;
  std::optional<Error> first_;        // guarded by mu_
  std::vector<std::thread> threads_;  // owner's thread only
};

}  // namespace voltarine
