// The rows JSON encoder. Text is copied in runs between the bytes that need
// an escape, so plain ASCII field values cost one copy each.
#include "transform/rows_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/ascii.h"
#include "core/escape.h"
#include "core/utf8.h"

namespace voltarine::transform {
namespace {

// Bytes that never need an escape: printable ASCII except " \ < > &, and DEL.
constexpr std::array<bool, 256> makeSafe() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kSafe = makeSafe();

// The output string, written through a pointer. The encoder writes many
// short pieces (a quote, a comma, a two-letter key); appending each to the
// std::string checks its size and capacity and calls out of line every time,
// which was most of the encoder's time. The writer grows the string ahead of
// the writes (zero-filled room beyond the bytes written), writes into that
// room with an inlined bounds check, and cuts the string to the bytes
// written in Finish.
class Writer {
 public:
  // expected: the bytes the caller means to write, room made for them at
  // once (callers that append one short string to a longer output would
  // otherwise pay for a whole step of room each time).
  explicit Writer(std::string& out, std::size_t expected = 0) : out_(out) {
    const std::size_t written = out_.size();
    out_.resize(written + expected);
    rebase(written);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Put(char c) {
    if (limit_ == next_) [[unlikely]] grow(1);
    *next_++ = c;
  }
  void Put(std::string_view s) {
    if (static_cast<std::size_t>(limit_ - next_) < s.size()) [[unlikely]] grow(s.size());
    std::memcpy(next_, s.data(), s.size());
    next_ += s.size();
  }
  std::size_t Written() const { return static_cast<std::size_t>(next_ - out_.data()); }
  // Capacity for n bytes in all, so that a large output is not copied at
  // every doubling.
  void ReserveTotal(std::size_t n) {
    const std::size_t written = Written();
    out_.reserve(n);
    rebase(written);
  }
  void Finish() { out_.resize(Written()); }

 private:
  // Room grows by at least kStep bytes at a time, so that the zero-filling
  // resize runs once per kStep bytes written rather than once per piece.
  static constexpr std::size_t kStep = 256;

  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t written = Written();
    out_.resize(written + std::max(n, kStep));
    rebase(written);
  }
  void rebase(std::size_t written) {
    next_ = out_.data() + written;
    limit_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* next_;   // where the next byte goes
  char* limit_;  // end of the room
};

// One ASCII byte that needs an escape: its short escape, or \u00XX.
void putEscape(Writer& w, char c) {
  for (const ByteEscape& e : kQuotedStringEscapes) {
    if (e.byte == c) {
      w.Put(e.text);
      return;
    }
  }
  const auto u = static_cast<unsigned char>(c);
  const char esc[] = {'\\', 'u', '0', '0', kLowerHexDigits[u >> 4], kLowerHexDigits[u & 0xF]};
  w.Put(std::string_view(esc, sizeof esc));
}

// The position of the first byte from i on that needs a look (an escape, or
// a check as UTF-8), or s.size(). Most text is all plain: a loop of its own,
// apart from the escapes, keeps that scan short.
std::size_t skipSafe(std::string_view s, std::size_t i) {
  const char* p = s.data() + i;
  const char* end = s.data() + s.size();
  while (p != end && kSafe[static_cast<unsigned char>(*p)]) ++p;
  return static_cast<std::size_t>(p - s.data());
}

// s as a JSON string, quotes included, escaped as rows_json.h says.
void putString(Writer& w, std::string_view s) {
  w.Put('"');
  std::size_t start = 0;  // first byte not yet written
  std::size_t i = 0;
  while ((i = skipSafe(s, i)) < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        w.Put(s.substr(start, i - start));
        w.Put("\\ufffd");
        start = ++i;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        w.Put(s.substr(start, i - start));
        w.Put((s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
        continue;
      }
      i += n;
      continue;
    }
    w.Put(s.substr(start, i - start));
    putEscape(w, static_cast<char>(c));
    start = ++i;
  }
  w.Put(s.substr(start, s.size() - start));
  w.Put('"');
}

void putValue(Writer& w, const Value& value, std::size_t depth, bool& tooDeep);

void putMember(Writer& w, bool& first, std::string_view key, const Value& value, std::size_t depth, bool& tooDeep) {
  if (!first) w.Put(',');
  first = false;
  putString(w, key);
  w.Put(':');
  putValue(w, value, depth, tooDeep);
}

void putMap(Writer& w, const Map& map, std::size_t depth, bool& tooDeep) {
  w.Put('{');
  bool first = true;
  for (const auto& [key, value] : map) putMember(w, first, key, value, depth, tooDeep);
  w.Put('}');
}

// A row seen whole: its own and its shared fields merged in key order.
void putRow(Writer& w, const Row& row, bool& tooDeep) {
  w.Put('{');
  bool first = true;
  ForEachField(row, [&](std::string_view key, const Value& value, bool) {
    putMember(w, first, key, value, 1, tooDeep);
    return true;
  });
  w.Put('}');
}

void putValue(Writer& w, const Value& value, std::size_t depth, bool& tooDeep) {
  if (const auto* text = value.AsText()) {
    putString(w, *text);
    return;
  }
  if (depth >= kMaxJsonDepth) {
    tooDeep = true;
    w.Put("null");
    return;
  }
  if (const auto* map = value.AsMap()) {
    putMap(w, *map, depth + 1, tooDeep);
    return;
  }
  w.Put('[');
  bool first = true;
  for (const Value& item : std::get<List>(value.v)) {
    if (!first) w.Put(',');
    first = false;
    putValue(w, item, depth + 1, tooDeep);
  }
  w.Put(']');
}

}  // namespace

bool AppendJsonMember(std::string& out, std::string_view key, const Value& value) {
  Writer w(out);
  bool first = true;
  bool tooDeep = false;
  putMember(w, first, key, value, 1, tooDeep);
  w.Finish();
  return !tooDeep;
}

void AppendJsonString(std::string& out, std::string_view s) {
  Writer w(out, s.size() + 2);  // the quotes and s, when s needs no escape
  putString(w, s);
  w.Finish();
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
  Writer w(out);
  bool tooDeep = false;
  w.Put('[');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) w.Put(',');
    putRow(w, rows[i], tooDeep);
    // Rows of a message are much alike: room for all of them at the first
    // row's size (and a little more) spares the copies of a growing buffer,
    // which on a large message would hold the JSON twice.
    if (i == 0) w.ReserveTotal(w.Written() * rows.size() + w.Written() * rows.size() / 8 + 2);
  }
  w.Put(']');
  w.Finish();
  if (tooDeep) return Failf("rows nested deeper than {} levels", kMaxJsonDepth);
  return out;
}

}  // namespace voltarine::transform
