#include "distribution/subscriber_request.h"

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
    if (!haveId && param.key == "subscriberId") {
      haveId = true;
      out.subscriberId = param.has_value ? param.value : std::string();
    } else if (!types && param.key == "messageTypes") {
      types = param.has_value ? param.value : std::string();
    }
  }
  if (!types) return out;
  std::string_view list = trim(*types);
  while (!list.empty()) {
    auto comma = list.find(',');
    out.messageTypes.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
    if (list.empty()) out.messageTypes.emplace_back();  // a trailing "," leaves an empty item
  }
  return out;
}

bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host) {
  if (!origin) return true;
  auto parsed = boost::urls::parse_uri_reference(*origin);
  if (!parsed) return false;
  return AsciiEqualsIgnoreCase(parsed->encoded_host_and_port(), host);
}

std::string GoStringSliceLiteral(const std::vector<std::string>& items) {
  std::string out = "[]string{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out.push_back('"');
    for (unsigned char c : items[i]) {
      if (AppendEscape(out, static_cast<char>(c), kQuotedStringEscapes)) continue;
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('"');
  }
  out += "}";
  return out;
}

}  // namespace voltarine::distribution
