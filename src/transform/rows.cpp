#include "transform/rows.h"

namespace voltarine::transform {

void CopyMapToMap(Map& dst, const Map& src, const std::set<std::string>& exclude) {
  for (const auto& [key, value] : src) {
    if (exclude.contains(key)) continue;
    dst.insert_or_assign(key, value);
  }
}

}  // namespace voltarine::transform
