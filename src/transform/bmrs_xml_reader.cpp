// The XML reader on expat.
//
// expat calls back for each start tag, end tag and run of character data; a
// stack of frames, one per open element, collects attributes, children and
// text, and each end tag turns its frame into a Value that joins the parent.
// Frames are reused from one element to the next so that a typical message
// costs little more than the nodes it produces.
#include "transform/bmrs_xml_reader.h"

#include <array>
#include <climits>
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

// The text with surrounding whitespace stripped, reusing the string when
// nothing needs stripping.
std::string takeStripped(std::string& text) {
  std::string_view s = stripped(text);
  if (s.size() == text.size()) return std::move(text);
  return std::string(s);
}

// Adds one more child value under key, turning a repeated name into a list.
void addChild(Map& parent, std::string&& key, Value&& value) {
  auto [it, inserted] = parent.try_emplace(std::move(key), std::move(value));
  if (inserted) return;
  if (List* list = it->second.AsList()) {
    list->push_back(std::move(value));
    return;
  }
  List both;
  both.reserve(2);
  both.push_back(std::move(it->second));
  both.push_back(std::move(value));
  it->second.v = std::move(both);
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
    std::string key;
    Map map;           // attributes and children
    std::string text;  // character data so far, leading whitespace left out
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
    f.key.assign(key);
    f.map.clear();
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
      f.map.insert_or_assign(std::move(attrKey), Value{std::string(value)});
      f.complex = true;
    }
  }

  void end(const XML_Char*) {
    if (stopped_) return;
    Frame& f = frames_[--depth_];
    Value value;
    if (!f.complex) {
      value.v = takeStripped(f.text);
    } else {
      if (std::string_view text = stripped(f.text); !text.empty()) {
        f.map.insert_or_assign("#text", Value{std::string(text)});
      }
      value.v = std::move(f.map);
    }
    if (depth_ == 0) {
      document_map_.try_emplace(std::move(f.key), std::move(value));
      done_ = true;
      // Nothing after the root element is read.
      stopped_ = true;
      XML_StopParser(parser_, XML_FALSE);
      return;
    }
    addChild(frames_[depth_ - 1].map, std::move(f.key), std::move(value));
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
