// The text forms of query results that the assistant reads: one value, one
// row of cells and a whole table. A table cell shows at most 200 characters
// of its text (then "…") and a blob only as its size, so a row can be written
// from cells that are looked at, never copied whole.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/sandbox.hpp"

namespace kivo::store {

// The text form of a value, or of a cell looked at in place: "NULL", the
// number, the text itself, a blob as "<N bytes>".
std::string value_to_text(const sql::SqlValue& value);
std::string cell_to_text(const CellView& cell);
// Shortest round-trip decimal form of a double, never with an exponent.
std::string real_to_text(double value);

// The column names joined by " | ": a table's first line.
std::string render_header(const std::vector<std::string>& columns);

// A value looked at (sandbox.hpp's CellView) without a copy.
CellView cell_view(const sql::SqlValue& value);

// One row's cells joined by " | ", each cut to 200 characters and "…"; a
// blob shows only its size.
std::string render_row(std::span<const CellView> cells);
std::string render_row(const std::vector<sql::SqlValue>& row);

// The header and a line per row, separated by "\n".
std::string render_table(const QueryResult& result);
std::string render_preview(const QueryPreview& preview);

}  // namespace kivo::store
