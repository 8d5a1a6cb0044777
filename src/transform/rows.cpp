#include "transform/rows.h"

namespace voltarine::transform {

const Value* Row::Find(std::string_view key) const {
  if (shared) {
    if (auto it = shared->find(key); it != shared->end()) return &it->second;
  }
  auto it = own.find(key);
  return it == own.end() ? nullptr : &it->second;
}

std::size_t Row::size() const {
  std::size_t n = 0;
  ForEachField(*this, [&](const std::string&, const Value&, bool) { return ++n, true; });
  return n;
}

bool operator==(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  bool same = true;
  ForEachField(a, [&](const std::string& key, const Value& value, bool) {
    const Value* other = b.Find(key);
    same = other != nullptr && *other == value;
    return same;
  });
  return same;
}

void CopyMapToMap(Map& dst, const Map& src, const std::set<std::string>& exclude) {
  for (const auto& [key, value] : src) {
    if (exclude.contains(key)) continue;
    dst.insert_or_assign(key, value);
  }
}

}  // namespace voltarine::transform
