/*
 * Keeps a map's fields in one sorted vector, so that lookups and insertions share a single binary
 * search. Assigning and copying between maps go through operator[], which adds a missing key at
 * the position that search returns and so preserves the order.
 */
#include "transform/rows.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

namespace voltarine::transform {

std::ostream& operator<<(std::ostream& out, const Text& t) { return out << t.view(); }

Map::Map(std::initializer_list<Field> fields) : fields_(fields) {
  // Stability leaves equal keys in the order given, and unique retains the first of each run:
  // {b:1, a:2, b:3} becomes {a:2, b:1}.
  std::stable_sort(fields_.begin(), fields_.end(),
                   [](const Field& a, const Field& b) { return a.key.view() < b.key.view(); });
  auto repeated = std::unique(fields_.begin(), fields_.end(),
                              [](const Field& a, const Field& b) { return a.key.view() == b.key.view(); });
  fields_.erase(repeated, fields_.end());
}

// The order is not checked; unsorted keys would make the binary search miss fields.
Map Map::FromSorted(std::vector<Field> fields) {
  Map m;
  m.fields_ = std::move(fields);
  return m;
}

Map::iterator Map::lowerBound(std::string_view key) {
  return std::lower_bound(fields_.begin(), fields_.end(), key,
                          [](const Field& f, std::string_view k) { return CompareKeys(f.key, k) < 0; });
}

Map::iterator Map::find(std::string_view key) {
  auto it = lowerBound(key);
  return it != fields_.end() && it->key.view() == key ? it : fields_.end();
}

Map::const_iterator Map::find(std::string_view key) const { return const_cast<Map*>(this)->find(key); }

const Value& Map::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("transform::Map::at: no such key");
  return it->value;
}

// Adding a key may move the other fields, so references and iterators taken earlier can dangle.
Value& Map::operator[](std::string_view key) {
  auto it = lowerBound(key);
  if (it == fields_.end() || it->key.view() != key) it = fields_.insert(it, Field{Text(key), Value{}});
  return it->value;
}

void Map::insert_or_assign(std::string_view key, Value value) { (*this)[key] = std::move(value); }

bool operator==(const Map& a, const Map& b) { return a.fields_ == b.fields_; }

void CopyMapToMap(Map& dst, const Map& src, const std::set<std::string>& exclude) {
  for (const auto& [key, value] : src) {
    // The set's lookup needs a std::string, so the emptiness test spares building one per field.
    if (!exclude.empty() && exclude.contains(std::string(key.view()))) continue;
    dst.insert_or_assign(key, value);
  }
}

}  // namespace voltarine::transform
