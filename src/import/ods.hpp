// OpenDocument spreadsheets (ods): the tables of content.xml in document
// order, read as the entry is inflated. Dates and times come as the ISO 8601
// text the file stores; repeated rows and cells that hold a value are
// expanded, within a bound, while repeated empty ones only move the position.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "import/sheet.hpp"
#include "store/sandbox.hpp"

namespace kivo::import {

// At most this many cells of a sheet may come from repeating a valued row or cell.
inline constexpr uint64_t kMaxRepeatedCells = uint64_t{1} << 22;
// A run of spaces (text:s) longer than a cell can hold is refused.
inline constexpr uint64_t kMaxSpaceRun = 32767;
// A cell's text past what one value of a table may hold is refused.
inline constexpr uint64_t kMaxCellTextBytes = store::kValueBytes;

// Fails at once unless the package's mimetype is that of a spreadsheet and
// it holds content.xml.
Result<Workbook> open_ods(const std::filesystem::path& path);

}  // namespace kivo::import
