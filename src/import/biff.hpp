// Workbooks in the BIFF8 format (xls, xla): the compound file's "Workbook"
// stream, its sheets listed by the workbook's BOUNDSHEET records, cells read
// from each sheet's records. Number formats are not read: a date comes as
// its serial number, as a float.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "import/sheet.hpp"

namespace kivo::import {

// Fails at once unless the file is a compound file whose "Workbook" stream
// starts with a BIFF8 workbook; an encrypted or BIFF5 workbook is refused.
Result<Workbook> open_biff(const std::filesystem::path& path);
// The same over the bytes of a "Workbook" stream.
Result<Workbook> open_biff_stream(std::string stream);

}  // namespace kivo::import
