// Tables made from rows of text (delimited files, spreadsheet sheets) in a
// dataset's original.sqlite, and the names they get. A table is written whole
// in one transaction or not at all; every name taken from data is quoted.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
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
  // Appends one row whose cells lie end to end in `bytes`, cell i ending at
  // `cell_end[i]`.
  void add_row(std::string_view bytes, const std::vector<size_t>& cell_end) {
    const size_t base = bytes_.size();
    bytes_ += bytes;
    for (size_t end : cell_end) cell_end_.push_back(base + end);
    end_row();
  }
  // Drops every row and cell, keeping the memory for the next ones.
  void clear() {
    bytes_.clear();
    cell_end_.clear();
    row_end_.clear();
  }
  // The bytes of all cells together.
  size_t text_bytes() const { return bytes_.size(); }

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

// What the layout of a table needs from all of its rows, taken in one batch
// of rows at a time and in file order, so that the rows need not be held: the
// header, whether it is one (a header that holds_identifier_value is the
// first row instead, and the columns are then as many as the widest row has
// cells, named as blank entries "column_1" ...), and every column's type as
// column_type gives it over all the rows.
class TableLayout {
 public:
  explicit TableLayout(std::vector<std::string> header);
  void scan(const TextRows& rows);

  // The entries the columns are named from.
  std::vector<std::string> header() const;
  // The header record, when it is the first row rather than a header.
  const std::vector<std::string>* first_row() const;
  ColumnType type(size_t column) const;

  // The type of one column, learnt one cell at a time.
  struct TypeScan {
    void add(std::string_view cell);
    ColumnType type() const;
    bool seen = false;
    bool all_integers = true;
    bool text = false;  // decided: no later value can change it
  };

 private:
  std::vector<std::string> record_;
  bool header_is_row_ = false;
  size_t width_ = 0;
  std::vector<TypeScan> types_;
};

// Gives the next rows to write, in order, or nullptr after the last.
using NextRows = std::function<Result<const TextRows*>()>;

// Creates a table named unique_table_name(base_name) with the layout's
// columns, fills it with the rows `next` gives (a missing or blank cell is
// NULL, surplus cells are dropped) and returns its name. Any failure, `next`'s
// included, rolls back: neither the table nor a row stays. Refused before
// anything is written: a header wider than the connection's column limit or
// with a NUL character in an entry. Refused when its row comes: a value
// longer than the server reads (store::kValueBytes) or than the connection's
// length limit, named by its row (1 for the first after the header) and
// column. Those errors begin "{source}: " unless `source` is empty. The rows
// given must be the ones the layout scanned.
Result<std::string> write_table(sql::Database& db, std::string_view base_name,
                                const TableLayout& layout, const NextRows& next,
                                std::string_view source = {});

// The same for rows held whole.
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
