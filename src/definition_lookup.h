// Finding a constant definition by its short name.
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace velmora {

// Names match only when equal byte for byte: case counts, nothing is trimmed.
template <class T>
const T* find_by_short_name(std::span<const T* const> table, std::string_view short_name) {
  auto it = std::find_if(table.begin(), table.end(), [&](const T* d) { return d->short_name == short_name; });
  return it == table.end() ? nullptr : *it;
}

}  // namespace velmora
