// Errors as values.
//
// Every operation that can fail returns Result<T> (std::expected<T, Error>);
// Status is Result<void>. An Error carries a text for people and a kind for
// the code: the few outcomes that a caller acts on (a lost connection is
// retried, a message whose content cannot be stored is quarantined, ...) are
// told apart by kind, never by text. Wrapping makes a new error whose text is
// "<message>: <cause's text>" and keeps the cause's kind. A few shared error
// values (made once, kept in a constant) are recognised by identity with Is():
// copies of one value share its identity, while two errors with equal texts
// made separately do not.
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

// What kind of failure an error is, for the callers that act on it.
enum class ErrorKind {
  kUnspecified,          // nothing a caller acts on: passed up unchanged
  kLostConnection,       // a connection to a peer ended
  kReadTimeout,          // the peer fell silent past its heart-beat
  kFrameRefused,         // bytes from the peer that cannot be read as a frame
  kMessageContent,       // a message whose own content cannot be turned into rows or stored
  kDuplicate,            // a message that was already stored
  kDatabaseUnavailable,  // the database failed for reasons not of the message
  kQueueFailure,         // the subscriber queue failed
  kUsage,                // the command line cannot be run as given (an option missing, unknown or ill-formed)
  kConfiguration,        // a setting or credential a restart cannot mend (refused, unknown, unsafe)
  kTooLarge,             // a reply or document past the bound its reader set
  kNotFound,             // a peer says it does not have what was asked for (HTTP 404)
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kUnspecified)
      : text_(std::make_shared<const std::string>(std::move(text))), kind_(kind) {}

  const std::string& text() const { return *text_; }
  ErrorKind kind() const { return kind_; }

  // True when both are copies of one error value.
  bool Is(const Error& other) const { return text_ == other.text_; }

  // A new error: "<message>: <this error's text>", of this error's kind.
  Error Wrap(std::string_view message) const {
    return Error(fmt::format("{}: {}", message, *text_), kind_);
  }

  // The same error (same text and identity) of another kind.
  Error WithKind(ErrorKind kind) const {
    Error out = *this;
    out.kind_ = kind;
    return out;
  }

 private:
  std::shared_ptr<const std::string> text_;
  ErrorKind kind_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Status Ok() { return {}; }

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

inline std::unexpected<Error> Fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

inline std::unexpected<Error> Fail(const Error& error) {
  return std::unexpected<Error>(error);
}

// Fail with a text made by {fmt} ("error subscribing: {}").
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
std::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return Fail(kind, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace voltarine

// {fmt} prints an Error as its text.
template <>
struct fmt::formatter<voltarine::Error> : fmt::formatter<std::string_view> {
  auto format(const voltarine::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
