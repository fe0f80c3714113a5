/*
 * Looks a character up in two range tables, zero width first, so one listed in both takes no cell
 * and one in neither takes one.
 */
#include "util/width.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace dravo {

namespace {

struct CodeRange {
  uint32_t lo, hi;
};

#include "util/width_table.inc"

template <size_t N>
bool inRanges(const CodeRange (&table)[N], char32_t cp) {
  const auto v = static_cast<uint32_t>(cp);
  // Relies on sorted, disjoint ranges: only the last one starting at or before v can contain it.
  const auto* it = std::upper_bound(std::begin(table), std::end(table), v,
                                    [](uint32_t x, const CodeRange& r) { return x < r.lo; });
  return it != std::begin(table) && v <= (it - 1)->hi;
}

}  // namespace

int cellWidth(char32_t cp) {
  if (inRanges(kZeroWidth, cp)) return 0;
  return inRanges(kWide, cp) ? 2 : 1;
}

}  // namespace dravo
