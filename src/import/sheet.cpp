/*
 * Turns spreadsheet cell values into text and collects a sheet's cells into a compact Range.
 * cell_text, error_from_code and error_from_text all read the one kErrorNames table, so an error's
 * code and its text stay paired. RangeBuilder::put checks each cell against the sheet limits and
 * the running text total as it arrives, and only notes whether the arrival order broke
 * row-then-column order. finish, called once on an rvalue builder, sorts and removes duplicates
 * only when needed, then shifts every position so the range starts at row 0, column 0.
 */
#include "import/sheet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "store/render.hpp"

namespace kivo::import {
namespace {

struct ErrorName {
  CellError error;
  std::string_view text;
};
constexpr ErrorName kErrorNames[] = {
    {CellError::Null, "#NULL!"},       {CellError::DivZero, "#DIV/0!"},
    {CellError::Value, "#VALUE!"},     {CellError::Ref, "#REF!"},
    {CellError::Name, "#NAME?"},       {CellError::Num, "#NUM!"},
    {CellError::NotAvailable, "#N/A"}, {CellError::GettingData, "#DATA!"},
};

std::string float_text(double value) {
  // Whole numbers below 1e15 are exact in a double and in an int64; -0.0 gives "0".
  if (std::isfinite(value) && value - std::trunc(value) == 0 && std::fabs(value) < 1e15)
    return fmt::format("{}", static_cast<int64_t>(value));
  // Fractions, magnitudes of 1e15 and more, infinities and NaN go to the store's own real
  // formatting.
  return store::real_to_text(value);
}

}  // namespace

bool has_value(const Cell& cell) {
  if (std::holds_alternative<std::monostate>(cell)) return false;
  const auto* text = std::get_if<std::string>(&cell);
  // Only a string can be present yet empty; every other alternative besides monostate counts as a
  // value.
  return text == nullptr || !text->empty();
}

std::string cell_text(const Cell& cell) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return float_text(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const DateTimeSerial& v) const { return store::real_to_text(v.serial); }
    std::string operator()(const IsoDateTime& v) const { return v.text; }
    std::string operator()(const IsoDuration& v) const { return v.text; }
    std::string operator()(CellError v) const {
      for (const ErrorName& e : kErrorNames)
        if (e.error == v) return std::string(e.text);
      return {};
    }
  };
  return std::visit(Visitor{}, cell);
}

std::optional<CellError> error_from_code(uint32_t code) {
  for (const ErrorName& e : kErrorNames)
    if (static_cast<uint32_t>(e.error) == code) return e.error;
  return std::nullopt;
}

std::optional<CellError> error_from_text(std::string_view text) {
  // Accepted besides the table's own "#DATA!" text.
  if (text == "#GETTING_DATA") return CellError::GettingData;
  for (const ErrorName& e : kErrorNames)
    if (e.text == text) return e.error;
  return std::nullopt;
}

std::string cell_reference(uint64_t row, uint64_t column) {
  std::string letters;
  // n runs 1-based, so 'Z' is 26 and the next column is "AA"; e.g. column 27 gives n=28 and letter
  // B (27%26=1), then n=1 gives A, so "AB".
  for (uint64_t n = column + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters + std::to_string(row + 1);
}

std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing bytes fail the match, so "12abc" gives nothing rather than 12.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

uint64_t text_bytes(const Cell& cell) {
  if (const auto* text = std::get_if<std::string>(&cell)) return text->size();
  if (const auto* date = std::get_if<IsoDateTime>(&cell)) return date->text.size();
  if (const auto* duration = std::get_if<IsoDuration>(&cell)) return duration->text.size();
  return 0;
}

Result<> RangeBuilder::room_for(uint64_t count, uint64_t bytes) const {
  const uint64_t room = kMaxSheetTextBytes - text_bytes_;
  // Compares count with room/bytes instead of multiplying, so a huge count cannot overflow; e.g.
  // room 10, bytes 4: three cells fail (3 > 2), two fit.
  if (bytes > 0 && count > room / bytes)
    return fail(fmt::format("a sheet's texts are longer than the {} MiB a sheet may hold",
                            kMaxSheetTextBytes >> 20));
  return {};
}

Result<> RangeBuilder::put(uint64_t row, uint64_t column, Cell value) {
  if (row >= kMaxSheetRows || column >= kMaxSheetColumns)
    return fail("a cell lies beyond the last row or column a sheet can have");
  // The bounds check comes first, so even an empty cell at an impossible position is refused; an
  // empty cell then leaves the column span and text total untouched.
  if (!has_value(value)) return {};
  const uint64_t bytes = text_bytes(value);
  if (auto ok = room_for(1, bytes); !ok) return ok;
  text_bytes_ += bytes;
  const auto r = static_cast<uint32_t>(row);
  const auto c = static_cast<uint32_t>(column);
  min_column_ = std::min(min_column_, c);
  max_column_ = std::max(max_column_, c);
  // Span, not count: columns 5 and 2004 differ by 1999 and pass; columns 5 and 2005 fail.
  if (max_column_ - min_column_ >= kMaxTableColumns)
    return fail(
        fmt::format("a sheet is wider than the {} columns a table can have", kMaxTableColumns));
  // Less-or-equal, so a repeat of the last position also clears sorted_ and sends finish through
  // its duplicate pass.
  if (!cells_.empty() && std::tie(r, c) <= std::tie(cells_.back().row, cells_.back().column))
    sorted_ = false;
  cells_.push_back({r, c, std::move(value)});
  return {};
}

Range RangeBuilder::finish() && {
  Range range;
  if (cells_.empty()) return range;
  if (!sorted_) {
    // Stable, so cells at one position keep the order they were put in, and the merge below keeps
    // the latest.
    std::stable_sort(cells_.begin(), cells_.end(), [](const PlacedCell& a, const PlacedCell& b) {
      return std::tie(a.row, a.column) < std::tie(b.row, b.column);
    });
    // Of cells at one position the last one put wins.
    std::vector<PlacedCell> unique;
    unique.reserve(cells_.size());
    for (PlacedCell& cell : cells_) {
      if (!unique.empty() && unique.back().row == cell.row && unique.back().column == cell.column)
        unique.back() = std::move(cell);
      else
        unique.push_back(std::move(cell));
    }
    cells_ = std::move(unique);
  }
  // After sorting, the first cell holds the smallest row; e.g. cells at (5,3) and (7,4) become
  // (0,0) and (2,1), giving 3 rows and width 2.
  const uint32_t top = cells_.front().row;
  for (PlacedCell& cell : cells_) {
    cell.row -= top;
    cell.column -= min_column_;
  }
  range.rows = cells_.back().row + 1;
  range.width = max_column_ - min_column_ + 1;
  range.cells = std::move(cells_);
  return range;
}

}  // namespace kivo::import
