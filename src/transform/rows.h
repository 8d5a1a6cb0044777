// Rows: what one BMRS message becomes.
//
// A Value is what the XML reader makes of one element: text for an element
// that holds only text (or nothing), a Map for an element with attributes or
// child elements, a List for an element name that repeats within one parent.
//
// A Row is its own fields (a Map from field name to Value) and, for the rows
// of one msg, the fields that msg gives all its rows, held once and shared by
// them. A shared field wins over an own field of the same name. Seen whole, a
// row is the merge of the two, in ascending byte order of field names
// (ForEachField); the rows of a message are encoded as the rows JSON
// (rows_json.h) for the queue and subscribers, and decoded from the same view
// for the database (loading/bmrs_decode.h).
//
// Plain values: a Row owns its own fields and shares the others read-only, so
// it may be moved between threads.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace voltarine::transform {

struct Value;
using Map = std::map<std::string, Value, std::less<>>;
using List = std::vector<Value>;

struct Value {
  std::variant<std::string, Map, List> v;

  const std::string* AsText() const { return std::get_if<std::string>(&v); }
  const Map* AsMap() const { return std::get_if<Map>(&v); }
  Map* AsMap() { return std::get_if<Map>(&v); }
  const List* AsList() const { return std::get_if<List>(&v); }
  List* AsList() { return std::get_if<List>(&v); }

  friend bool operator==(const Value&, const Value&) = default;
};

struct Row {
  Map own;                            // the row's own fields
  std::shared_ptr<const Map> shared;  // fields shared with other rows; may be null

  Row() = default;
  explicit Row(Map fields, std::shared_ptr<const Map> sharedFields = nullptr)
      : own(std::move(fields)), shared(std::move(sharedFields)) {}
  Row(std::initializer_list<Map::value_type> fields) : own(fields) {}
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
    const int order = common == shared.end() ? -1 : own == row.own.end() ? 1 : own->first.compare(common->first);
    if (order < 0) {
      if (!visit(own->first, own->second, false)) return false;
      ++own;
      continue;
    }
    if (order == 0) ++own;  // the shared one wins
    if (!visit(common->first, common->second, true)) return false;
    ++common;
  }
  return true;
}

// Copies every entry of src whose key is not in exclude into dst, replacing
// an entry of dst with the same key.
void CopyMapToMap(Map& dst, const Map& src, const std::set<std::string>& exclude);

}  // namespace voltarine::transform
