/*
 * Counts the bytes in use under one mutex: Take blocks until its bytes fit, and the Share it
 * returns hands them back through GiveBack, which wakes the waiters.
 */
#include "core/byte_budget.h"

#include <utility>

namespace voltarine {

ByteBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Share& ByteBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // The bytes already held go back first; overwriting the fields without this would leave them
    // counted for good.
    GiveBack();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ByteBudget::Share::~Share() { GiveBack(); }

void ByteBudget::Share::GiveBack() {
  if (budget_ != nullptr) budget_->GiveBack(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

std::optional<ByteBudget::Share> ByteBudget::Take(std::size_t bytes, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // With a limit of 100 and 60 used, 50 waits (110 is over), but at 0 used even 500 passes.
  if (!freed_.wait(lock, stop, [&] { return used_ == 0 || used_ + bytes <= limit_; })) {
    return std::nullopt;
  }
  used_ += bytes;
  return Share(this, bytes);
}

void ByteBudget::GiveBack(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    used_ -= bytes;
  }
  // Waiters want different sizes, so all are woken: a single one might still not fit while another
  // would.
  freed_.notify_all();
}

}  // namespace voltarine
