#pragma once
// How many cells of a terminal a character takes, from the Unicode data
// (util/width_table.inc, made by scripts/gen-widths.py): 2 for East Asian wide and
// full-width characters and emoji shown as such, 0 for combining marks, else 1.
namespace dravo {

int cellWidth(char32_t cp);

}  // namespace dravo
