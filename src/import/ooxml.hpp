// Workbooks in the Office Open XML formats (xlsx, xlsm, xlam) and their
// binary sibling (xlsb): the workbook part found through the package's
// relationships, sheets in the workbook's order, the shared strings read
// once at open, every sheet part read as it is inflated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "import/sheet.hpp"

namespace kivo::import {

// Fails at once unless the package has a workbook part with its sheet list.
Result<Workbook> open_ooxml(const std::filesystem::path& path);
// Fails at once unless the package holds xl/workbook.bin with its sheet list.
Result<Workbook> open_xlsb(const std::filesystem::path& path);

// A cell reference such as "B12" as 0-based row and column; nothing when it
// is malformed or lies beyond XFD1048576.
struct CellPosition {
  uint32_t row = 0;
  uint32_t column = 0;
  bool operator==(const CellPosition&) const = default;
};
std::optional<CellPosition> parse_cell_reference(std::string_view reference);

// Text with its _xHHHH_ escapes replaced by the characters they stand for.
std::string unescape_ooxml(std::string_view text);

}  // namespace kivo::import
