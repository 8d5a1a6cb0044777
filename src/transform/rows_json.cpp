// The rows JSON encoder. Text is copied in runs between the bytes that need
// an escape, so plain ASCII field values cost one append each.
#include "transform/rows_json.h"

#include <array>
#include <cstdint>

#include "core/escape.h"
#include "transform/utf8.h"

namespace voltarine::transform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that never need an escape: printable ASCII except " \ < > &, and DEL.
constexpr std::array<bool, 256> makeSafe() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kSafe = makeSafe();

void appendValue(std::string& out, const Value& value, std::size_t depth, bool& tooDeep);

void appendMember(std::string& out, bool& first, std::string_view key, const Value& value, std::size_t depth,
                  bool& tooDeep) {
  if (!first) out += ',';
  first = false;
  AppendJsonString(out, key);
  out += ':';
  appendValue(out, value, depth, tooDeep);
}

void appendMap(std::string& out, const Map& map, std::size_t depth, bool& tooDeep) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) appendMember(out, first, key, value, depth, tooDeep);
  out += '}';
}

// A row seen whole: its own and its shared fields merged in key order.
void appendRow(std::string& out, const Row& row, bool& tooDeep) {
  out += '{';
  bool first = true;
  ForEachField(row, [&](const std::string& key, const Value& value, bool) {
    appendMember(out, first, key, value, 1, tooDeep);
    return true;
  });
  out += '}';
}

void appendValue(std::string& out, const Value& value, std::size_t depth, bool& tooDeep) {
  if (const auto* text = value.AsText()) {
    AppendJsonString(out, *text);
    return;
  }
  if (depth >= kMaxJsonDepth) {
    tooDeep = true;
    out += "null";
    return;
  }
  if (const auto* map = value.AsMap()) {
    appendMap(out, *map, depth + 1, tooDeep);
    return;
  }
  out += '[';
  bool first = true;
  for (const Value& item : std::get<List>(value.v)) {
    if (!first) out += ',';
    first = false;
    appendValue(out, item, depth + 1, tooDeep);
  }
  out += ']';
}

}  // namespace

bool AppendJsonMember(std::string& out, std::string_view key, const Value& value) {
  bool first = true;
  bool tooDeep = false;
  appendMember(out, first, key, value, 1, tooDeep);
  return !tooDeep;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet written
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kSafe[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        out.append(s, start, i - start);
        out += "\\ufffd";
        start = ++i;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s, start, i - start);
        out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
        continue;
      }
      i += n;
      continue;
    }
    out.append(s, start, i - start);
    if (!AppendEscape(out, static_cast<char>(c), kQuotedStringEscapes)) {
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
    start = ++i;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

std::string_view JsonReadBack(std::string_view s, std::string& scratch) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  bool valid = true;
  for (std::size_t k = i; k < s.size() && valid;) {
    if (static_cast<unsigned char>(s[k]) < 0x80) {
      ++k;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, k);
    valid = n != 0;
    k += n;
  }
  if (valid) return s;
  scratch.assign(s, 0, i);
  while (i < s.size()) {
    const std::size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : Utf8SequenceLength(s, i);
    if (n == 0) {
      scratch += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    scratch.append(s, i, n);
    i += n;
  }
  return scratch;
}

Result<std::string> EncodeRowsJson(const std::vector<Row>& rows) {
  std::string out;
  bool tooDeep = false;
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    appendRow(out, rows[i], tooDeep);
    // Rows of a message are much alike: room for all of them at the first
    // row's size (and a little more) spares the copies of a growing buffer,
    // which on a large message would hold the JSON twice.
    if (i == 0) out.reserve(out.size() * rows.size() + out.size() * rows.size() / 8 + 2);
  }
  out += ']';
  if (tooDeep) return Failf("rows nested deeper than {} levels", kMaxJsonDepth);
  return out;
}

}  // namespace voltarine::transform
