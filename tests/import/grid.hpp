// Test helpers: a range as rows of cell texts, the whole rectangle, so a
// reader's result can be compared with one literal; the spreadsheet fixtures.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "import/sheet.hpp"

namespace kivo::import {

using Grid = std::vector<std::vector<std::string>>;

inline Grid grid(const Range& range) {
  Grid out(range.rows, std::vector<std::string>(range.width));
  for (const PlacedCell& cell : range.cells) out[cell.row][cell.column] = cell_text(cell.value);
  return out;
}

}  // namespace kivo::import

namespace kivo::import {

// A committed spreadsheet fixture (written by scripts/make_spreadsheet_fixtures.py).
inline std::filesystem::path spreadsheet_fixture(const std::string& name) {
  return std::filesystem::path(KIVO_SOURCE_DIR) / "tests/fixtures/spreadsheets" / name;
}

}  // namespace kivo::import
