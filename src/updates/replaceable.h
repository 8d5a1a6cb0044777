// An operation held in a variable so that it can be replaced at run time.
//
// The update check and the hidden password read are called only through such
// variables; a replacement (another service client, a scripted answer in a
// test) takes effect for every later call. Calls and replacements may happen
// on different threads: each call copies the current function under a lock and
// runs it outside the lock.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace voltarine::updates {

template <typename Signature>
class Replaceable;

template <typename R, typename... Args>
class Replaceable<R(Args...)> {
 public:
  using Function = std::function<R(Args...)>;

  explicit Replaceable(Function f) : f_(std::move(f)) {}
  Replaceable(const Replaceable&) = delete;
  Replaceable& operator=(const Replaceable&) = delete;

  [[nodiscard]] R operator()(Args... args) const { return Get()(std::forward<Args>(args)...); }

  Function Get() const {
    std::lock_guard lock(mu_);
    return f_;
  }

  // Replaces the operation; returns the one it replaced.
  Function Set(Function f) {
    std::lock_guard lock(mu_);
    std::swap(f, f_);
    return f;
  }

  // Replaces the operation until the returned guard is destroyed.
  class Override {
   public:
    Override(Replaceable& target, Function f) : target_(target), previous_(target.Set(std::move(f))) {}
    ~Override() { target_.Set(std::move(previous_)); }
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

   private:
    Replaceable& target_;
    Function previous_;
  };

 private:
  mutable std::mutex mu_;
  Function f_;
};

}  // namespace voltarine::updates
