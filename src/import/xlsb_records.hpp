// The records of the binary workbook parts (xl/workbook.bin, the shared
// strings and the sheets of an xlsb file), read from their bytes. A record
// is a type (up to two 7-bit groups) and a size (up to four), then its data;
// a record or string that runs past its part is an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "import/sheet.hpp"

namespace kivo::import {

struct XlsbSheetEntry {
  std::string name;
  std::string relation;  // the relationship id of the sheet's part
};

// The sheets that xl/workbook.bin lists, in order.
Result<std::vector<XlsbSheetEntry>> read_xlsb_workbook(std::string_view part);
// The shared strings of xl/sharedStrings.bin, in order.
Result<std::vector<std::string>> read_xlsb_shared_strings(std::string_view part);
// The valued cells of a worksheet part.
Result<Range> read_xlsb_sheet(std::string_view part, const std::vector<std::string>& shared);

}  // namespace kivo::import
