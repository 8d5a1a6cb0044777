// A budget of bytes shared by threads: what a program holds in flight (raw
// and parsed messages between their arrival and their end) counted against
// a limit, so that its memory follows the bytes in hand rather than a count
// of messages.
//
// Take(bytes) waits while the budget is in use and the bytes would take it
// past its limit; with nothing in use, any size is taken at once (one
// message, however large, always goes through). The Share it returns gives
// its bytes back when destroyed. Take gives up, with no share, when its
// stop token fires.
//
// Safe from any number of threads; the budget must outlive its shares.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>

namespace voltarine {

class ByteBudget {
 public:
  // Bytes taken from a budget, given back when destroyed; an empty share
  // (default made, or moved from) gives back nothing.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();

   private:
    friend class ByteBudget;
    Share(ByteBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    void GiveBack();
    ByteBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  [[nodiscard]] std::optional<Share> Take(std::size_t bytes, std::stop_token stop);

 private:
  void GiveBack(std::size_t bytes);

  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable_any freed_;
  std::size_t used_ = 0;
};

}  // namespace voltarine
