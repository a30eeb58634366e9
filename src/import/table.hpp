// Tables made from rows of text (delimited files, spreadsheet sheets) in a
// dataset's original.sqlite, and the names they get. A table is written whole
// in one transaction or not at all; every name taken from data is quoted.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace kivo::import {

// Rows of text cells kept in one buffer, so that a million rows are not a
// million allocations. Rows may have different numbers of cells.
class TextRows {
 public:
  TextRows() = default;
  // Rows over cells already laid end to end in `bytes`: cell i ends at
  // cell_end[i] and begins where cell i-1 ended (at 0 for the first); row r
  // ends before cell row_end[r].
  TextRows(std::string bytes, std::vector<size_t> cell_end, std::vector<size_t> row_end)
      : bytes_(std::move(bytes)), cell_end_(std::move(cell_end)), row_end_(std::move(row_end)) {}

  void add_cell(std::string_view cell) {
    bytes_ += cell;
    cell_end_.push_back(bytes_.size());
  }
  // Appends to the cell being built; end_cell() closes it.
  void append(std::string_view part) { bytes_ += part; }
  void append(char c) { bytes_ += c; }
  void end_cell() { cell_end_.push_back(bytes_.size()); }
  void end_row() { row_end_.push_back(cell_end_.size()); }

  size_t size() const { return row_end_.size(); }
  size_t cells(size_t row) const { return row_end_[row] - first_cell(row); }
  // The cell's text; empty past the row's last cell.
  std::string_view cell(size_t row, size_t column) const {
    if (column >= cells(row)) return {};
    size_t i = first_cell(row) + column;
    size_t start = i == 0 ? 0 : cell_end_[i - 1];
    return std::string_view(bytes_).substr(start, cell_end_[i] - start);
  }

 private:
  size_t first_cell(size_t row) const { return row == 0 ? 0 : row_end_[row - 1]; }
  std::string bytes_;
  std::vector<size_t> cell_end_;  // end of each cell in bytes_
  std::vector<size_t> row_end_;   // end of each row in cell_end_
};

enum class ColumnType { Integer, Real, Text };
std::string_view type_name(ColumnType type);  // "INTEGER", "REAL", "TEXT"

// Column names from a header: each entry trimmed of white space, "column_{i}"
// (1-based) when nothing is left; a name that equals an earlier one, ignoring
// ASCII letter case, gets "_2", "_3" ... after it until it is free.
std::vector<std::string> column_names(const std::vector<std::string>& header);

// The type of column `column`: TEXT when no cell holds a value or one value
// is not a number (a value of two or more characters beginning with '0' not
// followed by '.' is no number), INTEGER when every value is a 64-bit
// integer, otherwise REAL. Values are trimmed; empty ones are skipped.
ColumnType column_type(const TextRows& rows, size_t column);

// True when a cell of the record, trimmed, is an e-mail address, an IBAN, a
// card number or a phone number written with "+", "(" or ten digits.
bool holds_identifier_value(const std::vector<std::string>& record);

// Creates a table named unique_table_name(base_name) with one column per
// header entry, fills it with the rows (a missing or blank cell is NULL,
// surplus cells are dropped) and returns its name. A header that
// holds_identifier_value is the first row instead, and the columns, as many
// as the widest row has cells, are named as blank entries ("column_1" ...).
// Any failure rolls back: neither the table nor a row stays. Refused before
// anything is written: a header wider than the connection's column limit or
// with a NUL character in an entry, and a value longer than the server reads
// (store::kValueBytes) or than the connection's length limit, named by its
// row (1 for the first after the header) and column. Those errors begin
// "{source}: " unless `source` is empty.
Result<std::string> write_table(sql::Database& db, std::string_view base_name,
                                const std::vector<std::string>& header, const TextRows& rows,
                                std::string_view source = {});

// The first free table name: `wished` trimmed ("data" when nothing is left),
// then with "_2", "_3" ... Letter case is compared as the database compares
// table names (ASCII only). A failing lookup counts the name as free.
std::string unique_table_name(sql::Database& db, std::string_view wished);

// The name a table made from the file at `path` should get: its file name's
// stem, or "data" when the path has no last component.
std::string table_base_name(const std::filesystem::path& path);

}  // namespace kivo::import
