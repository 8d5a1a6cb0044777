#include "bmrs/subscription.h"

#include <utility>

namespace voltarine::bmrs {

Subscription::Subscription(std::string id, std::string destination, FlowControl flow,
                           std::size_t highWater)
    : id_(std::move(id)),
      destination_(std::move(destination)),
      flow_(std::move(flow)),
      highWater_(highWater < 2 ? 2 : highWater) {}

std::shared_ptr<const Message> Subscription::Next(std::stop_token stop) {
  std::shared_ptr<const Message> out;
  {
    // Pause and resume are called under mu_ so that they cannot overtake
    // each other; both only flag or post, and never call back into us.
    std::unique_lock lock(mu_);
    if (!closed_ && queue_.empty()) {
      ++waiters_;
      cv_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
      --waiters_;
    }
    if (closed_ || queue_.empty()) return nullptr;
    out = std::move(queue_.front());
    queue_.pop_front();
    if (out->error) {
      closed_ = true;  // the error is the last thing delivered
      queue_.clear();
      cv_.notify_all();
    }
    // (a paused connection reads again once half the backlog is taken)
    if (paused_ && queue_.size() <= highWater_ / 2) {
      paused_ = false;
      if (flow_.resume) flow_.resume();
    }
  }
  return out;
}

void Subscription::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  if (paused_) {  // the connection must read again (receipts, heart-beats)
    paused_ = false;
    if (flow_.resume) flow_.resume();
  }
  cv_.notify_all();
}

bool Subscription::ended() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Subscription::Deliver(std::shared_ptr<const Message> message) {
  std::lock_guard lock(mu_);
  if (closed_ || failed_) return;
  queue_.push_back(std::move(message));
  if (!paused_ && queue_.size() >= highWater_) {
    paused_ = true;
    if (flow_.pause) flow_.pause();
  }
  if (waiters_ > 0) cv_.notify_all();  // a wake-up costs a system call: only when someone waits
}

void Subscription::Fail(const Error& error) {
  std::lock_guard lock(mu_);
  if (closed_ || failed_) return;
  failed_ = true;
  auto message = std::make_shared<Message>();
  message->error = error;
  queue_.push_back(std::move(message));
  cv_.notify_all();
}

}  // namespace voltarine::bmrs
