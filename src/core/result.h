// Errors as values.
//
// Every operation that can fail returns Result<T> (std::expected<T, Error>);
// Status is Result<void>. An Error carries a text for people. Wrapping makes a
// new error whose text is "<message>: <cause's text>"; the cause survives only
// as text. A few shared error values (made once, kept in a constant) are
// recognised by identity with Is(): copies of one value share its identity,
// while two errors with equal texts made separately do not.
//
// Errors are immutable and cheap to copy; safe to share between threads.
#pragma once

#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "core/expected_compat.h"
#endif
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace voltarine {

class Error {
 public:
  explicit Error(std::string text)
      : text_(std::make_shared<const std::string>(std::move(text))) {}

  const std::string& text() const { return *text_; }

  // True when both are copies of one error value.
  bool Is(const Error& other) const { return text_ == other.text_; }

  // A new error: "<message>: <this error's text>".
  Error Wrap(std::string_view message) const {
    return Error(fmt::format("{}: {}", message, *text_));
  }

 private:
  std::shared_ptr<const std::string> text_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Status Ok() { return {}; }

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

inline std::unexpected<Error> Fail(const Error& error) {
  return std::unexpected<Error>(error);
}

// Fail with a text made by {fmt} ("error subscribing: {}").
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace voltarine

// {fmt} prints an Error as its text.
template <>
struct fmt::formatter<voltarine::Error> : fmt::formatter<std::string_view> {
  auto format(const voltarine::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
