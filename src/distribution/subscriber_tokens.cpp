#include "distribution/subscriber_tokens.h"

#include <fstream>
#include <vector>

#include "distribution/subscriber_request.h"

namespace voltarine::distribution {

namespace {

// The fields of one line, split at spaces and tabs (a trailing '\r' of a
// file written on Windows counts as white space).
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Result<SubscriberTokens> SubscriberTokens::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open subscriber tokens {}: cannot be read", path);
  SubscriberTokens table;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    auto parts = fields(line);
    if (parts.empty() || parts.front().starts_with('#')) continue;
    if (parts.size() != 2) return Failf("subscriber tokens {} line {}: want \"subscriberId token\"", path, number);
    if (parts[0].size() > kMaxSubscriberIdBytes) {
      return Failf("subscriber tokens {} line {}: subscriberId longer than {} bytes", path, number,
                   kMaxSubscriberIdBytes);
    }
    if (!table.tokens_.emplace(parts[0], parts[1]).second) {
      return Failf("subscriber tokens {} line {}: subscriberId {} listed twice", path, number,
                   EscapeForLog(parts[0]));
    }
  }
  if (in.bad()) return Failf("read subscriber tokens {}: read error", path);
  return table;
}

bool SubscriberTokens::Accepts(std::string_view subscriberId, std::string_view token) const {
  auto it = tokens_.find(std::string(subscriberId));
  if (it == tokens_.end()) return false;
  return ConstantTimeEquals(token, it->second);
}

bool ConstantTimeEquals(std::string_view presented, std::string_view stored) {
  // Every byte of the stored text is compared whatever came before; a
  // presented text of another length compares against zeros and fails on
  // its length alone.
  volatile unsigned char diff = presented.size() == stored.size() ? 0 : 1;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff = diff | (p ^ static_cast<unsigned char>(stored[i]));
  }
  return diff == 0;
}

}  // namespace voltarine::distribution
