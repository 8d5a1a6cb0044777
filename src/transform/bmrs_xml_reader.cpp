// The XML reader on expat.
//
// expat calls back for each start tag, end tag and run of character data; a
// stack of frames, one per open element, collects attributes, children and
// text, and each end tag turns its frame into a Value that joins the parent.
// Frames are reused from one element to the next so that a typical message
// costs little more than the nodes it produces.
#include "transform/bmrs_xml_reader.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <expat.h>

#include "core/ascii.h"

namespace voltarine::transform {
namespace {

// Separates a namespace URI from the local name in names expat reports. Never
// part of valid UTF-8, so never part of a name or URI.
constexpr char kNamespaceSeparator = '\xFF';

std::string_view localName(const XML_Char* name) {
  const char* local = name;
  const char* p = name;
  for (; *p != '\0'; ++p) {
    if (*p == kNamespaceSeparator) local = p + 1;
  }
  return std::string_view(local, static_cast<std::size_t>(p - local));
}

// The bytes stripped from both ends of text, as a table: the reader tests
// every byte of the indentation between elements, and a lookup is cheaper
// there than a chain of comparisons.
constexpr std::array<bool, 256> makeStrippable() {
  std::array<bool, 256> t{};
  for (char c : {'\t', '\r', '\b', '\n', ' '}) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kStrippable = makeStrippable();

bool isStrippable(char c) { return kStrippable[static_cast<unsigned char>(c)]; }

std::string_view withoutLeadingWhitespace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size() && isStrippable(s[b])) ++b;
  return s.substr(b);
}

std::string_view stripped(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isStrippable(s[b])) ++b;
  while (e > b && isStrippable(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool sameKey(const Field& a, const Field& b) {
  return a.key.size() == b.key.size() && CompareKeys(a.key, b.key) == 0;
}

// The positions of fields in the order of their keys, equal keys in document
// order: by insertion for the few fields of a typical element (no
// allocation, and children often come nearly in order), by merging for many.
// Positions are sorted rather than the fields, so that each field is moved
// once, into its Map.
void sortByKey(const std::vector<Field>& fields, std::vector<std::uint32_t>& order) {
  order.resize(fields.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto less = [&](std::uint32_t a, std::uint32_t b) { return CompareKeys(fields[a].key, fields[b].key) < 0; };
  if (order.size() > 16) {
    std::stable_sort(order.begin(), order.end(), less);
    return;
  }
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::uint32_t moving = order[i];
    std::size_t j = i;
    for (; j > 0 && less(moving, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = moving;
  }
}

bool isAttributeKey(std::string_view key) { return !key.empty() && key[0] == '-'; }

// The Map of an element from its attributes, children and text as collected
// (taken from fields, which is left for reuse; order is scratch): a child
// name that repeats becomes a List in document order; of an attribute given
// twice (two namespaces, one local name), the last is kept.
Map toMap(std::vector<Field>& fields, std::vector<std::uint32_t>& order) {
  sortByKey(fields, order);
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || !sameKey(fields[order[i]], fields[order[i - 1]])) ++distinct;
  }
  std::vector<Field> out;
  out.reserve(distinct);
  for (std::size_t i = 0; i < order.size();) {
    Field& first = fields[order[i]];
    std::size_t end = i + 1;
    while (end < order.size() && sameKey(fields[order[end]], first)) ++end;
    if (end - i == 1 || isAttributeKey(first.key)) {
      out.push_back(std::move(fields[order[end - 1]]));
    } else {
      List list;
      list.reserve(end - i);
      for (std::size_t k = i; k < end; ++k) list.push_back(std::move(fields[order[k]].value));
      out.push_back(Field{std::move(first.key), Value{std::move(list)}});
    }
    i = end;
  }
  fields.clear();
  return Map::FromSorted(std::move(out));
}

class Reader {
 public:
  explicit Reader(std::string_view document) : document_(document), budget_(document.size() + 64) {}

  Result<Map> Read() {
    if (auto bad = checkStart()) return Fail(*bad);
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> owned(
        XML_ParserCreateNS(nullptr, kNamespaceSeparator), &XML_ParserFree);
    XML_Parser parser = owned.get();
    if (parser == nullptr) return Fail("XML reader: out of memory");
    parser_ = parser;
    // Room for the frames of a BMRS document (msgGrp, msg, row, field) and a
    // few more, so that the stack is not grown frame by frame.
    frames_.reserve(kTypicalDepth);
    XML_SetUserData(parser, this);
    XML_SetXmlDeclHandler(parser, &guarded<&Reader::xmlDecl, const XML_Char*, const XML_Char*, int>);
    XML_SetElementHandler(parser, &guarded<&Reader::start, const XML_Char*, const XML_Char**>,
                          &guarded<&Reader::end, const XML_Char*>);
    XML_SetCharacterDataHandler(parser, &guarded<&Reader::characters, const XML_Char*, int>);

    std::string_view rest = document_;
    XML_Status status;
    do {
      const std::size_t n = std::min<std::size_t>(rest.size(), INT_MAX / 2);
      const bool last = n == rest.size();
      status = XML_Parse(parser, rest.data(), static_cast<int>(n), last ? 1 : 0);
      rest.remove_prefix(n);
      if (last) break;
    } while (status == XML_STATUS_OK);

    std::optional<Error> error;
    if (outOfMemory_) {
      error = Error("XML reader: out of memory");
    } else if (error_) {
      error = *error_;
    } else if (!done_) {
      if (status == XML_STATUS_OK) {
        error = Error("XML syntax error: no root element");
      } else {
        error = Error(fmt::format("XML syntax error on line {}, column {}: {}", XML_GetCurrentLineNumber(parser),
                                  XML_GetCurrentColumnNumber(parser) + 1,
                                  XML_ErrorString(XML_GetErrorCode(parser))));
      }
    }
    if (error) return Fail(*error);
    return std::move(document_map_);
  }

 private:
  static constexpr std::size_t kTypicalDepth = 8;

  struct Frame {
    Text key;
    std::vector<Field> fields;  // attributes and children, in document order
    std::string text;           // character data so far, leading whitespace left out
    bool complex = false;
  };

  // expat is C: nothing may unwind through it. A handler that throws (out of
  // memory) stops the parser instead.
  template <auto Method, typename... Args>
  static void XMLCALL guarded(void* self, Args... args) {
    auto* r = static_cast<Reader*>(self);
    try {
      (r->*Method)(args...);
    } catch (...) {
      r->outOfMemory_ = true;
      r->stopped_ = true;
      XML_StopParser(r->parser_, XML_FALSE);
    }
  }

  // Refuses what expat would read as another encoding than UTF-8.
  std::optional<Error> checkStart() const {
    const std::string_view d = document_;
    if (d.starts_with("\xFE\xFF") || d.starts_with("\xFF\xFE")) {
      return Error("XML encoding error: UTF-16 byte-order mark; only UTF-8 is accepted");
    }
    if (d.substr(0, 4).find('\0') != std::string_view::npos) {
      return Error("XML encoding error: document is not UTF-8");
    }
    return std::nullopt;
  }

  void stop(Error error) {
    if (!error_) error_ = std::move(error);
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // Runs for every name, attribute and piece of text: the failure stays out
  // of line so that the check itself is inlined.
  bool charge(std::size_t n) {
    if (n > budget_) [[unlikely]] {
      overBudget();
      return false;
    }
    budget_ -= n;
    return true;
  }

  [[gnu::cold, gnu::noinline]] void overBudget() {
    stop(Error("XML reader: document expands beyond its own size (entity or default-attribute expansion)"));
  }

  void xmlDecl(const XML_Char* version, const XML_Char* encoding, int) {
    if (stopped_) return;
    if (version != nullptr && std::strcmp(version, "1.0") != 0) {
      stop(Error(fmt::format("XML syntax error: unsupported version \"{}\"; only 1.0 is accepted",
                             stripped(version).substr(0, 16))));
      return;
    }
    if (encoding != nullptr && !AsciiEqualsIgnoreCase(encoding, "UTF-8")) {
      stop(Error(fmt::format("XML encoding error: unsupported encoding \"{}\"; only UTF-8 is accepted",
                             std::string_view(encoding).substr(0, 40))));
    }
  }

  void start(const XML_Char* name, const XML_Char** atts) {
    if (stopped_) return;
    if (depth_ == kMaxXmlDepth) {
      stop(Error(fmt::format("XML reader: elements nested deeper than {}", kMaxXmlDepth)));
      return;
    }
    if (depth_ > 0) frames_[depth_ - 1].complex = true;
    if (frames_.size() == depth_) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    std::string_view key = localName(name);
    if (!charge(key.size())) return;
    f.key = Text(key);
    f.fields.clear();
    f.text.clear();
    f.complex = false;
    for (const XML_Char** a = atts; *a != nullptr; a += 2) {
      std::string_view attr = localName(a[0]);
      std::string_view value = a[1];
      if (!charge(attr.size() + value.size())) return;
      std::string attrKey;
      attrKey.reserve(attr.size() + 1);
      attrKey += '-';
      attrKey += attr;
      f.fields.push_back(Field{Text(attrKey), Value{Text(value)}});
      f.complex = true;
    }
  }

  void end(const XML_Char*) {
    if (stopped_) return;
    Frame& f = frames_[--depth_];
    if (depth_ == 0) {
      std::vector<Field> root(1);
      finish(f, root[0]);
      document_map_ = Map::FromSorted(std::move(root));
      done_ = true;
      // Nothing after the root element is read.
      stopped_ = true;
      XML_StopParser(parser_, XML_FALSE);
      return;
    }
    finish(f, frames_[depth_ - 1].fields.emplace_back());
  }

  // The frame of an element that has ended, made into its field.
  void finish(Frame& f, Field& out) {
    out.key = std::move(f.key);
    if (!f.complex) {
      out.value.v.emplace<Text>(stripped(f.text));
      return;
    }
    if (std::string_view text = stripped(f.text); !text.empty()) {
      f.fields.push_back(Field{Text("#text"), Value{Text(text)}});
    }
    out.value.v.emplace<Map>(toMap(f.fields, order_));
  }

  void characters(const XML_Char* s, int len) {
    if (stopped_ || depth_ == 0) return;
    if (!charge(static_cast<std::size_t>(len))) return;
    std::string& buffer = frames_[depth_ - 1].text;
    std::string_view chunk(s, static_cast<std::size_t>(len));
    // Leading whitespace is stripped in the end, so it is never kept: the
    // indentation between child elements (most calls here: expat reports
    // each line break and each indentation apart) then costs nothing.
    if (buffer.empty()) chunk = withoutLeadingWhitespace(chunk);
    if (!chunk.empty()) buffer.append(chunk);
  }

  std::string_view document_;
  std::size_t budget_;  // bytes of names, attributes and text still allowed
  XML_Parser parser_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<std::uint32_t> order_;  // toMap's scratch
  std::size_t depth_ = 0;
  Map document_map_;
  bool done_ = false;
  bool stopped_ = false;
  bool outOfMemory_ = false;
  std::optional<Error> error_;
};

}  // namespace

Result<Map> ReadXml(std::string_view document) { return Reader(document).Read(); }

}  // namespace voltarine::transform
