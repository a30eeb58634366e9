// Spreadsheet import: every sheet of a workbook that holds data becomes a
// new table of the dataset's original.sqlite, in the workbook's order, each
// written whole in its own transaction. Cells become text by cell_text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "import/context.hpp"
#include "import/sheet.hpp"

namespace kivo::import {

// Opens the workbook in the format its extension names, compared exactly:
// xls and xla BIFF, xlsx, xlsm and xlam Office Open XML, xlsb binary, ods
// OpenDocument. With any other extension (upper-case letters included) the
// four are tried in that order and the first that opens is used; when none
// does, the error is "Cannot detect file format".
Result<Workbook> open_workbook(const std::filesystem::path& file);

// Imports `file` into the dataset of `context`; returns the new
// tables' names, in sheet order (none when every sheet is empty). A workbook
// of one listed sheet names its table after the file, others after the
// sheets. A workbook that cannot be opened fails with "opening {path}" before
// original.sqlite is touched ("the workbook is encrypted" when it was saved
// with a password); a later failure names the file and the sheet, and keeps
// the tables of earlier sheets.
Result<std::vector<std::string>> import_workbook(ImportContext& context,
                                                 const std::filesystem::path& file);

}  // namespace kivo::import
