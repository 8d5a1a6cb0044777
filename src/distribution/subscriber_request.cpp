/*
 * Turns the raw text of a subscriber's upgrade request into values the server can check, and makes
 * outside text fit to log. The query parser fills a SubscriberRequest, whose type list can then be
 * held against the served types; the token and origin checks work on header values. Parsers answer
 * bad input with an empty or absent result instead of an error. Several helpers return views into
 * their argument, so that text must outlive the result.
 */
#include "distribution/subscriber_request.h"

#include <algorithm>

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "core/ascii.h"
#include "core/escape.h"

namespace voltarine::distribution {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view withoutTrailingSlash(std::string_view s) {
  // Removes one slash at most, so "a//" becomes "a/".
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// One byte of outside text, written so that a log line stays one line of
// plain ASCII whatever the text holds.
void appendEscaped(std::string& out, unsigned char c) {
  if (AppendEscape(out, static_cast<char>(c), kQuotedStringEscapes)) return;
  // The byte is unsigned here; as a signed char, 0xe9 would be negative and would not print as
  // \xe9.
  if (c < 0x20 || c >= 0x7f) {
    out += fmt::format("\\x{:02x}", c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

}  // namespace

SubscriberRequest ParseSubscriberRequest(std::string_view target) {
  SubscriberRequest out;
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return out;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::optional<std::string> types;
  bool haveId = false;
  for (auto param : parsed->params(opts)) {
    // An empty id can't show whether one was already read, hence the flag:
    // "subscriberId=&subscriberId=a" keeps the empty first value. The two optionals below need no
    // flag, since an empty value still sets them.
    if (!haveId && param.key == "subscriberId") {
      haveId = true;
      out.subscriberId = param.has_value ? param.value : std::string();
    } else if (!types && param.key == "messageTypes") {
      types = param.has_value ? param.value : std::string();
    } else if (!out.token && param.key == "token") {
      // A bare "token" without "=" gives an empty token, which differs from no token at all.
      out.token = param.has_value ? param.value : std::string();
    }
  }
  if (!types) return out;
  std::string_view list = trim(*types);
  while (!list.empty()) {
    auto comma = list.find(',');
    // With no comma left, find gives npos and substr takes the whole rest. " FREQ, PN," is trimmed
    // to "FREQ, PN," and yields "FREQ", " PN" and an empty item.
    out.messageTypes.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
    if (list.empty()) out.messageTypes.emplace_back();  // a trailing "," leaves an empty item
  }
  return out;
}

bool IsOpenTypeName(std::string_view type) {
  if (type.empty() || type.size() > kMaxOpenTypeName) return false;
  return std::all_of(type.begin(), type.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsAsciiDigit(c) || c == '_';
  });
}

std::vector<std::string> UnknownMessageTypes(const std::vector<std::string>& wanted,
                                             const std::vector<std::string>& known) {
  std::vector<std::string> unknown;
  for (const auto& type : wanted) {
    // An empty known list switches the test from membership to the name rule, so with nothing
    // known "PN" passes and " PN" is reported for its space.
    if (known.empty() ? IsOpenTypeName(type) : std::find(known.begin(), known.end(), type) != known.end()) continue;
    if (std::find(unknown.begin(), unknown.end(), type) != unknown.end()) continue;
    unknown.push_back(type);
  }
  return unknown;
}

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  authorization = trim(authorization);
  // Trimming comes first, so "Bearer " shrinks to 6 bytes, fails the size test against the 7 of
  // the scheme and its space, and gives nullopt.
  if (authorization.size() <= kScheme.size() || !AsciiEqualsIgnoreCase(authorization.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view token = trim(authorization.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

namespace {

bool isListed(std::string_view origin, const std::vector<std::string>& allowed) {
  // An empty origin is turned away first, because an entry of just "/" would lose its slash and
  // compare equal to it.
  return !origin.empty() && std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
           return AsciiEqualsIgnoreCase(withoutTrailingSlash(origin), withoutTrailingSlash(entry));
         });
}

// True when the Host header names this server in a way a page cannot make
// its own by pointing a name of its domain at the server (DNS rebinding): an
// IP literal, "localhost", or the host of an origin the operator listed.
bool isTrustedHost(std::string_view host, const std::vector<std::string>& allowed) {
  auto parsed = boost::urls::parse_authority(host);
  if (!parsed) return false;
  const boost::urls::authority_view authority = *parsed;
  if (authority.has_userinfo()) return false;
  switch (authority.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return true;
    case boost::urls::host_type::name:
      break;
    // A missing host or an address form other than IPv4 and IPv6 ends here.
    default:
      return false;
  }
  const std::string_view name = authority.encoded_host();
  if (AsciiEqualsIgnoreCase(name, "localhost")) return true;
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
    auto listed = boost::urls::parse_uri_reference(entry);
    return listed && listed->has_authority() && AsciiEqualsIgnoreCase(listed->encoded_host(), name);
  });
}

}  // namespace

bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host,
                   const std::vector<std::string>& allowed) {
  if (!origin) return true;
  if (isListed(*origin, allowed)) return true;
  auto parsed = boost::urls::parse_uri_reference(*origin);
  if (!parsed || !AsciiEqualsIgnoreCase(parsed->encoded_host_and_port(), host)) return false;
  return isTrustedHost(host, allowed);
}

std::vector<std::string> ParseOriginList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    // Each item is trimmed by itself, unlike message types, so "a, ,b" gives "a" and "b".
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::string EscapeForLog(std::string_view text, std::size_t maxBytes) {
  std::string out;
  std::size_t used = 0;
  // The limit is tested on the output before each input byte, so an escape is never cut in half
  // but may run past it: with maxBytes 4, "abc" and a byte 0xe9 come out as 7 characters.
  for (; used < text.size() && out.size() < maxBytes; ++used) appendEscaped(out, static_cast<unsigned char>(text[used]));
  // Counts input bytes, not escaped characters.
  if (used < text.size()) out += fmt::format("...({} more bytes)", text.size() - used);
  return out;
}

std::string GoStringSliceLiteral(const std::vector<std::string>& items) {
  constexpr std::size_t kMaxItems = 16;
  std::string out = "[]string{";
  for (std::size_t i = 0; i < items.size() && i < kMaxItems; ++i) {
    if (i > 0) out += ", ";
    out.push_back('"');
    out += EscapeForLog(items[i]);
    out.push_back('"');
  }
  // For 18 items, 16 are written and then ", ...(2 more)".
  if (items.size() > kMaxItems) out += fmt::format(", ...({} more)", items.size() - kMaxItems);
  out += "}";
  return out;
}

}  // namespace voltarine::distribution
