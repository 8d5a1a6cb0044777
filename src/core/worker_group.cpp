/*
 * Go starts a thread per worker whose first failure is stored before the stop is requested, and
 * Wait joins them all before reading it.
 */
#include "core/worker_group.h"

namespace voltarine {

WorkerGroup::WorkerGroup(std::stop_token parent) {
  if (parent.stop_possible()) {
    // If the parent is already stopped, this callback runs right here, so workers started later
    // receive a stopped token.
    parentLink_.emplace(parent, std::function<void()>([this] { source_.request_stop(); }));
  }
}

WorkerGroup::~WorkerGroup() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerGroup::Go(std::function<Status(std::stop_token)> worker) {
  threads_.emplace_back([this, worker = std::move(worker)] {
    Status status = worker(source_.get_token());
    if (status) return;
    {
      std::lock_guard lock(mu_);
      if (!first_) first_ = status.error();
    }
    source_.request_stop();
  });
}

Status WorkerGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard lock(mu_);
  if (first_) return Fail(*first_);
  return Ok();
}

}  // namespace voltarine
