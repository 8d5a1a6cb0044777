// IRIS records: a small JSON scanner over the body (validating, unescaping
// only what is kept), the split into records, and the subscriber frame.
//
// The scanner reads the body once, by hand: each record keeps its bytes and
// its members as places in them; only strings that held escapes are copied,
// unescaped, into the record. Nested
// values are checked as they are passed over; the subscriber frame reads
// them again to write them with sorted keys.
#include "transform/iris_records.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/utf8.h"
#include "transform/json_number.h"
#include "transform/rows_json.h"

namespace voltarine::transform {
namespace {

// String bytes that need no attention: printable ASCII other than " and \.
constexpr std::array<bool, 256> MakePlain() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlain();

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A JSON reader over one text. Each method reads one token or value at pos
// (after any whitespace the caller skipped) and moves pos past it; on failure
// it returns false and error says why, with the byte position counted from
// the start of the text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t pos = 0;
  std::string error;
  // The first escaped NUL or number out of numeric's range met since it was
  // last cleared, its position counted from the start of the text.
  JsonbObstacle obstacle;

  bool AtEnd() const { return pos >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos]; }
  std::string_view Slice(std::size_t from) const { return text_.substr(from, pos - from); }

  void SkipSpace() {
    while (pos < text_.size() &&
           (text_[pos] == ' ' || text_[pos] == '\n' || text_[pos] == '\r' || text_[pos] == '\t')) {
      ++pos;
    }
  }

  bool Invalid(std::string_view what) {
    if (error.empty()) error = fmt::format("invalid JSON at byte {}: {}", pos, what);
    return false;
  }

  // Consumes c (after whitespace) or fails naming it.
  bool Expect(char c) {
    SkipSpace();
    if (Peek() != c) return Invalid(AtEnd() ? fmt::format("expected '{}', found the end", c)
                                            : fmt::format("expected '{}'", c));
    ++pos;
    return true;
  }

  // A string; its unescaped text is appended to out when out is not null.
  bool String(std::string* out) {
    if (Peek() != '"') return Invalid("expected a string");
    ++pos;
    std::size_t run = pos;  // first byte not yet copied to out
    for (;;) {
      while (pos < text_.size() && kPlain[static_cast<unsigned char>(text_[pos])]) ++pos;
      if (AtEnd()) return Invalid("unterminated string");
      const unsigned char c = static_cast<unsigned char>(text_[pos]);
      if (c == '"') {
        if (out) out->append(text_, run, pos - run);
        ++pos;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t n = Utf8SequenceLength(text_, pos);
        if (n == 0) {
          if (error.empty()) error = fmt::format("invalid UTF-8 at byte {}", pos);
          return false;
        }
        pos += n;
        continue;
      }
      if (c < 0x20) return Invalid("control character in a string");
      if (out) out->append(text_, run, pos - run);
      if (!Escape(out)) return false;
      run = pos;
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number() {
    const std::size_t start = pos;
    if (Peek() == '-') ++pos;
    if (Peek() == '0') {
      ++pos;
    } else if (IsAsciiDigit(Peek())) {
      while (IsAsciiDigit(Peek())) ++pos;
    } else {
      pos = start;
      return Invalid("expected a value");
    }
    if (Peek() == '.') {
      ++pos;
      if (!IsAsciiDigit(Peek())) return Invalid("expected a digit after '.'");
      while (IsAsciiDigit(Peek())) ++pos;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos;
      if (Peek() == '+' || Peek() == '-') ++pos;
      if (!IsAsciiDigit(Peek())) return Invalid("expected a digit in the exponent");
      while (IsAsciiDigit(Peek())) ++pos;
    }
    if (obstacle.kind == JsonbObstacleKind::kNone && !NumericStorable(Slice(start))) {
      obstacle = {JsonbObstacleKind::kNumberOutOfRange, start, pos - start};
    }
    return true;
  }

  bool Word(std::string_view word) {
    if (text_.substr(pos, word.size()) != word) return Invalid("expected a value");
    pos += word.size();
    return true;
  }

  // The kind of the value starting at pos (whitespace skipped), judged by
  // its first byte; false at a byte that starts no value.
  bool KindAhead(JsonKind& kind) {
    SkipSpace();
    switch (Peek()) {
      case '"': kind = JsonKind::kString; return true;
      case '{': kind = JsonKind::kObject; return true;
      case '[': kind = JsonKind::kArray; return true;
      case 't':
      case 'f': kind = JsonKind::kBoolean; return true;
      case 'n': kind = JsonKind::kNull; return true;
      default:
        if (Peek() == '-' || IsAsciiDigit(Peek())) {
          kind = JsonKind::kNumber;
          return true;
        }
        return Invalid(AtEnd() ? "unexpected end of the body" : "expected a value");
    }
  }

  // Passes over one value of the given kind, checking it; depth is the
  // nesting depth a container starting here would have.
  bool Skip(JsonKind kind, std::size_t depth) {
    switch (kind) {
      case JsonKind::kString: return String(nullptr);
      case JsonKind::kNumber: return Number();
      case JsonKind::kNull: return Word("null");
      case JsonKind::kBoolean: return Word(Peek() == 't' ? "true" : "false");
      case JsonKind::kObject:
      case JsonKind::kArray: return SkipContainer(kind == JsonKind::kObject, depth);
    }
    return false;
  }

  bool SkipValue(std::size_t depth) {
    JsonKind kind;
    return KindAhead(kind) && Skip(kind, depth);
  }

  // Refuses a container deeper than kMaxJsonDepth.
  bool DepthAllowed(std::size_t depth) {
    if (depth <= kMaxJsonDepth) return true;
    if (error.empty()) error = fmt::format("JSON nesting deeper than {} at byte {}", kMaxJsonDepth, pos);
    return false;
  }

  // Reads the separator after an element or member: true with more = true
  // after ',', more = false after the closing byte.
  bool NextOrClose(char close, bool& more) {
    SkipSpace();
    if (Peek() == ',') {
      ++pos;
      more = true;
      return true;
    }
    if (Peek() == close) {
      ++pos;
      more = false;
      return true;
    }
    return Invalid(AtEnd() ? fmt::format("expected ',' or '{}', found the end", close)
                           : fmt::format("expected ',' or '{}'", close));
  }

  // After '{' or '[' was consumed: true when the container is empty (its
  // closing byte consumed too).
  bool EmptyContainer(char close) {
    SkipSpace();
    if (Peek() != close) return false;
    ++pos;
    return true;
  }

  // An object member's name and the ':' after it.
  bool MemberName(std::string* name) {
    SkipSpace();
    return String(name) && Expect(':');
  }

 private:
  bool SkipContainer(bool object, std::size_t depth) {
    if (!DepthAllowed(depth)) return false;
    ++pos;
    const char close = object ? '}' : ']';
    if (EmptyContainer(close)) return true;
    for (bool more = true; more;) {
      if (object && !MemberName(nullptr)) return false;
      if (!SkipValue(depth + 1) || !NextOrClose(close, more)) return false;
    }
    return true;
  }

  bool Escape(std::string* out) {
    ++pos;  // the backslash
    if (AtEnd()) return Invalid("unterminated string");
    const char c = text_[pos++];
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': return UnicodeEscape(out);
      default: --pos; return Invalid("invalid escape");
    }
    if (out) *out += plain;
    return true;
  }

  // Four hex digits at pos.
  bool Hex4(std::uint32_t& value) {
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = pos < text_.size() ? HexDigitValue(text_[pos]) : -1;
      if (h < 0) return Invalid("invalid \\u escape");
      value = value * 16 + static_cast<std::uint32_t>(h);
      ++pos;
    }
    return true;
  }

  // After "\u": one code point, or a surrogate pair written as two escapes.
  bool UnicodeEscape(std::string* out) {
    std::uint32_t cp = 0;
    if (!Hex4(cp)) return false;
    if (cp == 0 && obstacle.kind == JsonbObstacleKind::kNone) {
      obstacle = {JsonbObstacleKind::kNulEscape, pos - 6, 6};
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) return Invalid("lone surrogate escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (text_.substr(pos, 2) != "\\u") return Invalid("lone surrogate escape");
      pos += 2;
      if (!Hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return Invalid("lone surrogate escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) AppendUtf8(*out, cp);
    return true;
  }

  std::string_view text_;
};

// Nesting depths: the body's array is 1, a record 2, a record's member's
// container 3.
constexpr std::size_t kRecordDepth = 2;

std::unexpected<Error> ContentError(std::string text) { return Fail(ErrorKind::kMessageContent, std::move(text)); }

// The fields of one record while it is read, with the rule for repeated
// names (first position, last value): views into the text being read, or,
// for strings that held escapes, into unescaped copies kept here until the
// record is made. Small records are searched in order; a record with many
// members gets an index so that a hostile one stays linear. One list serves
// every record of a body, so that its buffers are reused.
class FieldList {
 public:
  void Clear() {
    fields_.clear();
    index_.clear();
    unescaped_.clear();
  }

  // A string at s.pos, as a view: into the text when it held no escape
  // (its unescaped text is then its bytes), else into a copy kept here.
  bool String(Scanner& s, std::string_view& out) {
    const std::size_t start = s.pos;
    scratch_.clear();
    if (!s.String(&scratch_)) return false;
    const std::string_view bytes = s.Slice(start).substr(1, s.pos - start - 2);
    // Every escape is longer than what it stands for.
    out = scratch_.size() == bytes.size() ? bytes : std::string_view(unescaped_.emplace_back(scratch_));
    return true;
  }

  void Put(IrisField field) {
    if (IrisField* existing = Find(field.name)) {
      existing->kind = field.kind;
      existing->text = field.text;
      return;
    }
    if (!index_.empty() || fields_.size() == kIndexFrom) {
      if (index_.empty()) {
        for (std::size_t i = 0; i < fields_.size(); ++i) index_.emplace(fields_[i].name, i);
      }
      index_.emplace(field.name, fields_.size());
    }
    fields_.push_back(field);
  }

  std::span<const IrisField> fields() const { return fields_; }

 private:
  static constexpr std::size_t kIndexFrom = 32;
  IrisField* Find(std::string_view name) {
    if (!index_.empty()) {
      auto it = index_.find(name);
      return it == index_.end() ? nullptr : &fields_[it->second];
    }
    for (IrisField& f : fields_) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
  std::vector<IrisField> fields_;
  std::unordered_map<std::string_view, std::size_t> index_;
  std::deque<std::string> unescaped_;  // stable addresses for the views
  std::string scratch_;
};

// A record's places are 32-bit offsets.
constexpr std::size_t kMaxRecordBytes = std::numeric_limits<std::uint32_t>::max();

// One record at s.pos (its '{' already seen there).
bool ParseRecord(Scanner& s, FieldList& fields, IrisRecord& record) {
  const std::size_t start = s.pos;
  if (!s.DepthAllowed(kRecordDepth)) return false;
  s.obstacle = {};
  ++s.pos;
  fields.Clear();
  if (!s.EmptyContainer('}')) {
    for (bool more = true; more;) {
      IrisField field;
      s.SkipSpace();
      if (!fields.String(s, field.name) || !s.Expect(':') || !s.KindAhead(field.kind)) return false;
      const std::size_t valueStart = s.pos;
      if (field.kind == JsonKind::kString) {
        if (!fields.String(s, field.text)) return false;
      } else {
        if (!s.Skip(field.kind, kRecordDepth + 1)) return false;
        if (field.kind != JsonKind::kNull) field.text = s.Slice(valueStart);
      }
      fields.Put(field);
      if (!s.NextOrClose('}', more)) return false;
    }
  }
  if (s.pos - start > kMaxRecordBytes) {
    s.error = fmt::format("record at byte {} is larger than {} bytes", start, kMaxRecordBytes);
    return false;
  }
  JsonbObstacle obstacle = s.obstacle;
  if (obstacle.kind != JsonbObstacleKind::kNone) obstacle.at -= start;
  record = IrisRecord(s.Slice(start), fields.fields(), obstacle);
  return true;
}

// ---- The subscriber frame ----------------------------------------------

// Appends the value at s.pos in the frame's form: objects with sorted keys,
// no whitespace, strings escaped as the rows JSON.
bool AppendCanonical(Scanner& s, std::string& out, std::size_t depth);

bool AppendCanonicalObject(Scanner& s, std::string& out, std::size_t depth) {
  if (!s.DepthAllowed(depth)) return false;
  ++s.pos;
  std::vector<std::pair<std::string, std::string>> members;  // name, value in the frame's form
  if (!s.EmptyContainer('}')) {
    for (bool more = true; more;) {
      std::string name, value;
      if (!s.MemberName(&name) || !AppendCanonical(s, value, depth + 1)) return false;
      members.emplace_back(std::move(name), std::move(value));
      if (!s.NextOrClose('}', more)) return false;
    }
  }
  // Stable: of members with one name, the last one read is the last of its
  // run, and the one kept.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, members[i].first);
    out += ':';
    out += members[i].second;
  }
  out += '}';
  return true;
}

bool AppendCanonicalArray(Scanner& s, std::string& out, std::size_t depth) {
  if (!s.DepthAllowed(depth)) return false;
  ++s.pos;
  out += '[';
  if (!s.EmptyContainer(']')) {
    for (bool more = true; more;) {
      if (!AppendCanonical(s, out, depth + 1) || !s.NextOrClose(']', more)) return false;
      if (more) out += ',';
    }
  }
  out += ']';
  return true;
}

bool AppendCanonical(Scanner& s, std::string& out, std::size_t depth) {
  JsonKind kind;
  if (!s.KindAhead(kind)) return false;
  switch (kind) {
    case JsonKind::kObject: return AppendCanonicalObject(s, out, depth);
    case JsonKind::kArray: return AppendCanonicalArray(s, out, depth);
    case JsonKind::kString: {
      std::string text;
      if (!s.String(&text)) return false;
      AppendJsonString(out, text);
      return true;
    }
    default: {
      const std::size_t start = s.pos;
      if (!s.Skip(kind, depth)) return false;
      out += s.Slice(start);
      return true;
    }
  }
}

// One top-level field's value in the frame's form.
Status AppendFieldValue(std::string& out, const IrisField& field) {
  switch (field.kind) {
    case JsonKind::kNull: out += "null"; return Ok();
    case JsonKind::kString: AppendJsonString(out, field.text); return Ok();
    case JsonKind::kBoolean:
    case JsonKind::kNumber: out += field.text; return Ok();
    case JsonKind::kObject:
    case JsonKind::kArray: break;
  }
  Scanner s(field.text);
  if (!AppendCanonical(s, out, kRecordDepth + 1)) return ContentError(std::move(s.error));
  s.SkipSpace();
  if (!s.AtEnd()) {
    s.Invalid("unexpected data after the value");
    return ContentError(std::move(s.error));
  }
  return Ok();
}

constexpr std::string_view kFlowMember = "flow";
constexpr std::string_view kMessageIdMember = "messageId";

Status AppendRecordObject(std::string& out, const IrisRecord& record, const IrisField& flow,
                          const IrisField& messageId, std::size_t number) {
  std::vector<IrisField> members;
  members.reserve(record.fieldCount() + 2);
  for (const IrisField f : record.fields()) {
    if (f.name != kFlowMember && f.name != kMessageIdMember) members.push_back(f);
  }
  members.push_back(flow);
  members.push_back(messageId);
  std::sort(members.begin(), members.end(), [](const IrisField& a, const IrisField& b) { return a.name < b.name; });
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, members[i].name);
    out += ':';
    if (auto done = AppendFieldValue(out, members[i]); !done) {
      return Fail(done.error().Wrap(fmt::format("record {} member \"{}\"", number, members[i].name)));
    }
  }
  out += '}';
  return Ok();
}

}  // namespace

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Fails with the scanner's error, or else with `what` at its position.
std::unexpected<Error> ScanError(Scanner& s, std::string_view what = {}) {
  if (s.error.empty()) s.Invalid(what);
  return ContentError(std::move(s.error));
}

Status ExpectEnd(Scanner& s, std::string_view what) {
  s.SkipSpace();
  if (!s.AtEnd()) return ScanError(s, fmt::format("unexpected data after the {}", what));
  return Ok();
}

// The records of an array at s.pos (its '[' already seen there), up to the end.
Result<std::vector<IrisRecord>> RecordsOfArray(Scanner& s) {
  ++s.pos;
  std::vector<IrisRecord> records;
  FieldList fields;
  if (!s.EmptyContainer(']')) {
    for (bool more = true; more;) {
      JsonKind kind;
      if (!s.KindAhead(kind)) return ScanError(s);
      if (kind != JsonKind::kObject) {
        return ContentError(fmt::format("record {} is not a JSON object", records.size() + 1));
      }
      if (!ParseRecord(s, fields, records.emplace_back()) || !s.NextOrClose(']', more)) return ScanError(s);
    }
  }
  if (Status end = ExpectEnd(s, "array"); !end) return Fail(end.error());
  return records;
}

// The one record of an object at s.pos, up to the end.
Result<std::vector<IrisRecord>> RecordOfObject(Scanner& s) {
  std::vector<IrisRecord> records(1);
  FieldList fields;
  if (!ParseRecord(s, fields, records.front())) return ScanError(s);
  if (Status end = ExpectEnd(s, "record"); !end) return Fail(end.error());
  return records;
}

// The text of a JSON string that is the whole body, unescaped.
Result<std::string> UnwrapString(Scanner& s) {
  std::string content;
  if (!s.String(&content)) return ScanError(s);
  if (Status end = ExpectEnd(s, "string"); !end) return Fail(end.error());
  return content;
}

// Scans past a byte-order mark and whitespace.
void SkipLeading(Scanner& s, std::string_view text) {
  if (text.starts_with(kByteOrderMark)) s.pos = kByteOrderMark.size();
  s.SkipSpace();
}

}  // namespace

IrisRecord::IrisRecord(std::string_view rawText, std::span<const IrisField> fields, JsonbObstacle obstacle)
    : raw(rawText), jsonbObstacle(obstacle) {
  std::size_t ownBytes = 0;
  for (const IrisField& f : fields) ownBytes += (Outside(rawText, f.name) ? f.name.size() : 0) +
                                                 (Outside(rawText, f.text) ? f.text.size() : 0);
  own_.reserve(ownBytes);
  members_.reserve(fields.size());
  for (const IrisField& f : fields) {
    Member& m = members_.emplace_back();
    m.kind = f.kind;
    m.name = Keep(rawText, f.name, m.nameOwn);
    m.text = Keep(rawText, f.text, m.textOwn);
  }
}

bool IrisRecord::Outside(std::string_view rawText, std::string_view text) {
  const std::less<const char*> before;
  return !text.empty() && (before(text.data(), rawText.data()) ||
                           before(rawText.data() + rawText.size(), text.data() + text.size()));
}

IrisRecord::Place IrisRecord::Keep(std::string_view rawText, std::string_view text, bool& own) {
  own = Outside(rawText, text);
  if (!own) {
    const std::size_t at = text.empty() ? 0 : static_cast<std::size_t>(text.data() - rawText.data());
    return {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(text.size())};
  }
  const Place place{static_cast<std::uint32_t>(own_.size()), static_cast<std::uint32_t>(text.size())};
  own_.append(text);
  return place;
}

IrisField IrisRecord::Field(std::size_t i) const {
  const Member& m = members_[i];
  const auto view = [this](Place p, bool own) { return std::string_view(own ? own_ : raw).substr(p.at, p.size); };
  return {view(m.name, m.nameOwn), m.kind, view(m.text, m.textOwn)};
}

std::string_view IrisBodyFormName(IrisBodyForm form) {
  switch (form) {
    case IrisBodyForm::kArray:
      return "array";
    case IrisBodyForm::kObject:
      return "object";
    case IrisBodyForm::kWrappedArray:
      return "string-wrapped array";
    case IrisBodyForm::kWrappedObject:
      return "string-wrapped object";
  }
  return "array";
}

Result<std::vector<IrisRecord>> ParseIrisRecords(std::string_view body) {
  Scanner s(body);
  SkipLeading(s, body);
  if (s.Peek() != '[') return ContentError("the body is not a JSON array");
  return RecordsOfArray(s);
}

Result<IrisBody> ReadIrisBody(std::string_view body) {
  Scanner outer(body);
  SkipLeading(outer, body);
  bool wrapped = false;
  std::string content;
  std::string_view text = body;
  if (outer.Peek() == '"') {
    Result<std::string> unwrapped = UnwrapString(outer);
    if (!unwrapped) return Fail(unwrapped.error().Wrap("the body's JSON string"));
    content = std::move(*unwrapped);
    text = content;
    wrapped = true;
  }
  Scanner s(text);
  if (wrapped) {
    s.SkipSpace();
  } else {
    s.pos = outer.pos;
  }
  const char first = s.Peek();
  if (first == '"' && wrapped) return ContentError("the body's JSON string holds another JSON string, not records");
  if (first != '[' && first != '{') {
    return ContentError(wrapped ? "the body's JSON string holds neither a JSON array nor a JSON object"
                                : "the body is not a JSON array, a JSON object or a JSON string holding either");
  }
  Result<std::vector<IrisRecord>> records = first == '[' ? RecordsOfArray(s) : RecordOfObject(s);
  if (!records) {
    return wrapped ? Fail(records.error().Wrap("in the body's JSON string")) : Fail(records.error());
  }
  const IrisBodyForm form = first == '['  ? (wrapped ? IrisBodyForm::kWrappedArray : IrisBodyForm::kArray)
                                          : (wrapped ? IrisBodyForm::kWrappedObject : IrisBodyForm::kObject);
  return IrisBody{.form = form, .records = std::move(*records), .unwrapped = std::move(content)};
}

Result<std::string> EncodeIrisPayload(const std::vector<IrisRecord>& records, std::string_view dataset,
                                      std::string_view messageId) {
  const IrisField flow{kFlowMember, JsonKind::kString, dataset};
  const IrisField id{kMessageIdMember, JsonKind::kString, messageId};
  std::string out;
  std::size_t rawSize = 0;
  for (const IrisRecord& r : records) rawSize += r.raw.size() + dataset.size() + messageId.size() + 32;
  out.reserve(rawSize + 2);
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    if (auto done = AppendRecordObject(out, records[i], flow, id, i + 1); !done) return Fail(done.error());
  }
  out += ']';
  return out;
}

}  // namespace voltarine::transform
