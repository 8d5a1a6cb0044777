// Rows: what one BMRS message becomes.
//
// A Value is what the XML reader makes of one element: text for an element
// that holds only text (or nothing), a Map for an element with attributes or
// child elements, a List for an element name that repeats within one parent.
// A Row is a Map from field name to Value; the rows of a message are encoded
// as the rows JSON (rows_json.h) for the queue, subscribers and the database.
//
// Plain values: a Row owns everything in it and may be moved between threads.
#pragma once

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace voltarine::transform {

struct Value;
using Map = std::map<std::string, Value>;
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

using Row = Map;

// Copies every entry of src whose key is not in exclude into dst, replacing
// an entry of dst with the same key.
void CopyMapToMap(Map& dst, const Map& src, const std::set<std::string>& exclude);

}  // namespace voltarine::transform
