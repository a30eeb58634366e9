// One sheet of a workbook as the spreadsheet readers deliver it, and the
// fixed rules that turn its cells into text. A range is the smallest rectangle
// holding every valued cell; cells are kept sparsely, so a stray far cell
// costs one entry, never the empty rectangle around it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace kivo::import {

// The eight error values a cell can hold, with BIFF's codes.
enum class CellError : uint8_t {
  Null = 0x00,          // #NULL!
  DivZero = 0x07,       // #DIV/0!
  Value = 0x0F,         // #VALUE!
  Ref = 0x17,           // #REF!
  Name = 0x1D,          // #NAME?
  Num = 0x24,           // #NUM!
  NotAvailable = 0x2A,  // #N/A
  GettingData = 0x2B,   // #DATA!
};

// A number the reader knows to be a date, time or duration: the workbook's serial.
struct DateTimeSerial {
  double serial = 0;
  bool operator==(const DateTimeSerial&) const = default;
};
// Dates and durations the file stores as ISO 8601 text.
struct IsoDateTime {
  std::string text;
  bool operator==(const IsoDateTime&) const = default;
};
struct IsoDuration {
  std::string text;
  bool operator==(const IsoDuration&) const = default;
};

// empty, text, integer, float, boolean, date-time, ISO date-time, ISO duration, error.
using Cell = std::variant<std::monostate, std::string, int64_t, double, bool, DateTimeSerial,
                          IsoDateTime, IsoDuration, CellError>;

// False for an empty cell and for an empty text: such cells are no part of a range.
bool has_value(const Cell& cell);

// The cell's text: whole floats below 1e15 in magnitude as integer digits,
// other floats and date-time serials in the shortest positional form, the
// error values as their spreadsheet texts. Never fails.
std::string cell_text(const Cell& cell);

// The BIFF code's error value, or nothing for a code no spreadsheet uses.
std::optional<CellError> error_from_code(uint32_t code);
// The error value written as text ("#DIV/0!"; "#GETTING_DATA" is #DATA!).
std::optional<CellError> error_from_text(std::string_view text);

// The cell's name in A1 form ("B3") from its 0-based row and column.
std::string cell_reference(uint64_t row, uint64_t column);

// A number as the XML formats write it (from_chars: no locale, no leading
// '+' or blank); nothing when the text is not one number.
std::optional<double> parse_number(std::string_view text);

// Largest row and column count of a sheet (rows 1..1048576, columns A..XFD).
inline constexpr uint32_t kMaxSheetRows = 1048576;
inline constexpr uint32_t kMaxSheetColumns = 16384;
// A table cannot have more columns than this (SQLite's default limit).
inline constexpr uint32_t kMaxTableColumns = 2000;

struct PlacedCell {
  uint32_t row = 0;     // from the range's top, 0-based
  uint32_t column = 0;  // from the range's left, 0-based
  Cell value;
};

struct Range {
  uint32_t rows = 0;
  uint32_t width = 0;
  std::vector<PlacedCell> cells;  // valued cells only, by row, then column
  bool empty() const { return cells.empty(); }
};

// What the texts of one sheet may hold together. A file of a few kilobytes
// can repeat one long text in every cell; 1 GiB is far past real sheets (a
// million rows of twenty 50-byte texts) and keeps a sheet, held twice over
// while its table is written, within a few GiB.
inline constexpr uint64_t kMaxSheetTextBytes = uint64_t{1} << 30;
// The bytes of text a cell holds: a text's or an ISO date's or duration's.
uint64_t text_bytes(const Cell& cell);

// Collects a sheet's cells at absolute 0-based positions, in any order; a
// later cell at a taken position replaces the earlier one. Cells without a
// value (empty, or an empty text) are dropped. Refuses a position beyond the
// largest sheet, a range wider than a table can be, and texts past
// kMaxSheetTextBytes, as soon as it sees one.
class RangeBuilder {
 public:
  Result<> put(uint64_t row, uint64_t column, Cell value);
  // Whether `count` more cells of `bytes` of text each still fit: for a
  // reader to ask before it makes the copies.
  Result<> room_for(uint64_t count, uint64_t bytes) const;
  Range finish() &&;

 private:
  std::vector<PlacedCell> cells_;
  uint64_t text_bytes_ = 0;
  uint32_t min_column_ = UINT32_MAX;
  uint32_t max_column_ = 0;
  bool sorted_ = true;
};

// An open workbook. Sheets are named in the workbook's own order; every
// listed sheet can be read, chart and macro sheets giving an empty range.
class WorkbookReader {
 public:
  virtual ~WorkbookReader() = default;
  virtual const std::vector<std::string>& sheet_names() const = 0;
  virtual Result<Range> read_range(size_t sheet) = 0;
};

using Workbook = std::unique_ptr<WorkbookReader>;

}  // namespace kivo::import
