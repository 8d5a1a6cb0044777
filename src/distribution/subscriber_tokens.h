// The subscriber tokens of the server's --subscribertokens file.
//
// When the operator gives a tokens file, a subscriber must prove its id: the
// file holds one line per subscriber, "subscriberId token" (separated by
// spaces or tabs; blank lines and lines starting with '#' are skipped), and
// an upgrade must carry the token of its id. Ids holding white space cannot
// be listed. Tokens are compared in constant time for a given stored token,
// so the time taken says nothing about how much of a guess was right.
//
// Load is the only way to make a table; a table is immutable afterwards and
// safe to share between threads (the server swaps in a new one when the file
// is re-read). Failures are error values naming the file and the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"

namespace voltarine::distribution {

class SubscriberTokens {
 public:
  // Reads the whole file. Fails when it cannot be read, when a line has other
  // than two fields, when an id is listed twice, or when an id is longer than
  // the server accepts.
  [[nodiscard]] static Result<SubscriberTokens> Load(const std::string& path);

  // Whether token is the token listed for subscriberId (false for an id that
  // is not listed).
  bool Accepts(std::string_view subscriberId, std::string_view token) const;

  std::size_t size() const { return tokens_.size(); }

 private:
  std::unordered_map<std::string, std::string> tokens_;
};

// Equality of a presented text with a stored one whose time depends only on
// the stored text's length.
bool ConstantTimeEquals(std::string_view presented, std::string_view stored);

}  // namespace voltarine::distribution
