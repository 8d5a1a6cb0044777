// Rows: what one BMRS message becomes.
//
// A Value is what the XML reader makes of one element: Text for an element
// that holds only text (or nothing), a Map for an element with attributes or
// child elements, a List for an element name that repeats within one parent.
//
// The representation is flat, so that a message costs a few allocations
// rather than one or two per field:
//   - Text is a string that keeps up to Text::kInline bytes inside itself
//     (every number, flag, unit id and Elexon timestamp of a BMRS message);
//     longer text goes to the heap;
//   - a Map is one vector of Fields (key, value) in ascending byte order of
//     keys, each key once; lookups are binary searches, and iteration gives
//     the fields in key order (the order in which the rows JSON writes them).
//
// A Row is its own fields (a Map) and, for the rows of one msg, the fields
// that msg gives all its rows, held once and shared by them. A shared field
// wins over an own field of the same name. Seen whole, a row is the merge of
// the two, in ascending byte order of field names (ForEachField); the rows of
// a message are encoded as the rows JSON (rows_json.h) for the queue and
// subscribers, and decoded from the same view for the database
// (loading/bmrs_decode.h).
//
// Plain values: a Row owns its own fields and shares the others read-only, so
// it may be moved between threads.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace voltarine::transform {

// A string of bytes, held inline up to kInline bytes.
class Text {
 public:
  static constexpr std::size_t kInline = 31;

  Text() noexcept : tag_(0) {}
  Text(std::string_view s) { init(s); }
  Text(const char* s) : Text(std::string_view(s)) {}
  Text(const std::string& s) : Text(std::string_view(s)) {}
  Text(const Text& other) { init(other.view()); }
  Text(Text&& other) noexcept { take(other); }
  Text& operator=(const Text& other) {
    if (this != &other) *this = Text(other);
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~Text() { release(); }

  std::string_view view() const noexcept {
    return tag_ == kHeap ? std::string_view(heap_.data, heap_.size) : std::string_view(inline_, tag_);
  }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return tag_ == kHeap ? heap_.data : inline_; }
  std::size_t size() const noexcept { return tag_ == kHeap ? heap_.size : tag_; }
  bool empty() const noexcept { return size() == 0; }
  char operator[](std::size_t i) const noexcept { return data()[i]; }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Text& t);

 private:
  static constexpr unsigned char kHeap = 0xFF;

  void init(std::string_view s) {
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(inline_, s.data(), s.size());
      tag_ = static_cast<unsigned char>(s.size());
      return;
    }
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    heap_ = {p, s.size()};
    tag_ = kHeap;
  }
  // Takes other's bytes (or its heap block), leaving it empty.
  void take(Text& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof(Text));
    other.tag_ = 0;
  }
  void release() noexcept {
    if (tag_ == kHeap) delete[] heap_.data;
  }

  struct Heap {
    char* data;
    std::size_t size;
  };
  union {
    char inline_[kInline];
    Heap heap_;
  };
  unsigned char tag_;  // the inline size, or kHeap
};

// The order of two keys in ascending byte order (below zero, zero, above
// zero), as std::string_view::compare gives it; inline, as keys are a few
// bytes and compared at every step of a lookup, a sort and a merge.
inline int CompareKeys(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

struct Value;
struct Field;

// Fields in ascending byte order of keys, each key once.
class Map {
 public:
  using value_type = Field;
  using iterator = std::vector<Field>::iterator;
  using const_iterator = std::vector<Field>::const_iterator;

  Map() = default;
  // Sorted here; of a key given twice, the first is kept (as std::map does).
  Map(std::initializer_list<Field> fields);
  // fields must already be in ascending byte order of keys, each key once.
  static Map FromSorted(std::vector<Field> fields);

  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  std::size_t size() const;
  bool empty() const;

  const_iterator find(std::string_view key) const;
  iterator find(std::string_view key);
  bool contains(std::string_view key) const;
  // The value under key; throws std::out_of_range when there is none.
  const Value& at(std::string_view key) const;
  // The value under key, added empty when there is none.
  Value& operator[](std::string_view key);
  void insert_or_assign(std::string_view key, Value value);
  iterator erase(const_iterator at);

  friend bool operator==(const Map& a, const Map& b);

 private:
  iterator lowerBound(std::string_view key);

  std::vector<Field> fields_;
};

using List = std::vector<Value>;

struct Value {
  std::variant<Text, Map, List> v;

  const Text* AsText() const { return std::get_if<Text>(&v); }
  const Map* AsMap() const { return std::get_if<Map>(&v); }
  Map* AsMap() { return std::get_if<Map>(&v); }
  const List* AsList() const { return std::get_if<List>(&v); }
  List* AsList() { return std::get_if<List>(&v); }

  friend bool operator==(const Value&, const Value&) = default;
};

struct Field {
  Text key;
  Value value;

  friend bool operator==(const Field&, const Field&) = default;
};

// Map's members that need Field whole.
inline Map::const_iterator Map::begin() const { return fields_.begin(); }
inline Map::const_iterator Map::end() const { return fields_.end(); }
inline Map::iterator Map::begin() { return fields_.begin(); }
inline Map::iterator Map::end() { return fields_.end(); }
inline std::size_t Map::size() const { return fields_.size(); }
inline bool Map::empty() const { return fields_.empty(); }
inline bool Map::contains(std::string_view key) const { return find(key) != end(); }
inline Map::iterator Map::erase(const_iterator at) { return fields_.erase(at); }

struct Row {
  Map own;                            // the row's own fields
  std::shared_ptr<const Map> shared;  // fields shared with other rows; may be null

  Row() = default;
  explicit Row(Map fields, std::shared_ptr<const Map> sharedFields = nullptr)
      : own(std::move(fields)), shared(std::move(sharedFields)) {}
  Row(std::initializer_list<Field> fields) : own(fields) {}
};

// Calls visit(key, value, fromShared) for every field of the row seen whole,
// in ascending byte order of keys; stops early when visit returns false.
template <typename Visit>
bool ForEachField(const Row& row, Visit&& visit) {
  static const Map kNone;
  const Map& shared = row.shared ? *row.shared : kNone;
  auto own = row.own.begin();
  auto common = shared.begin();
  while (own != row.own.end() || common != shared.end()) {
    // The order of the two keys, compared once: below zero when the own key
    // comes first, zero when both name the same field.
    const int order = common == shared.end() ? -1 : own == row.own.end() ? 1 : CompareKeys(own->key, common->key);
    if (order < 0) {
      if (!visit(own->key.view(), own->value, false)) return false;
      ++own;
      continue;
    }
    if (order == 0) ++own;  // the shared one wins
    if (!visit(common->key.view(), common->value, true)) return false;
    ++common;
  }
  return true;
}

// Copies every entry of src whose key is not in exclude into dst, replacing
// an entry of dst with the same key.
void CopyMapToMap(Map& dst, const Map& src, const std::set<std::string>& exclude);

}  // namespace voltarine::transform
