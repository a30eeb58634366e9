#include "import/table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/ascii.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "base/value_shapes.hpp"
#include "import/file_name.hpp"
#include "import/number.hpp"
#include "store/sandbox.hpp"

namespace kivo::import {

namespace {

// Most cells have no white space at either end; they skip the decoding.
std::string_view trimmed(std::string_view cell) {
  if (cell.empty()) return cell;
  auto plain = [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
  };
  if (plain(cell.front()) && plain(cell.back())) return cell;
  return unicode::trim(cell);
}

// "007", "00", "0x1F", "0e5": a leading zero that is not "0." makes a text.
bool has_leading_zero(std::string_view value) {
  return value.size() >= 2 && value[0] == '0' && value[1] != '.';
}

// `value` is the cell already trimmed; it lives until the row is stepped.
Result<> bind_cell(sql::Statement& insert, int index, ColumnType type, std::string_view value) {
  if (value.empty()) return insert.bind_null(index);
  if (type == ColumnType::Real) {
    if (auto real = parse_real(value)) return insert.bind_double(index, *real);
  } else if (type == ColumnType::Integer) {
    if (auto integer = parse_integer(value)) return insert.bind_int(index, *integer);
  }
  return insert.bind_text_static(index, value);
}

// A phone in a header needs a "+", a "(" or ten digits: "01.01.2024" or
// "2023-2024" are the phone shape's too, and read as column names.
bool is_full_phone(std::string_view value) {
  return is_phone_shape(value) &&
         (value.find_first_of("+(") != std::string_view::npos || digits_only(value).size() >= 10);
}

}  // namespace

bool holds_identifier_value(const std::vector<std::string>& record) {
  return std::ranges::any_of(record, [](const std::string& cell) {
    const std::string_view value = unicode::trim(cell);
    return is_email_shape(value) || is_iban_shape(value) || is_card_shape(value) ||
           is_full_phone(value);
  });
}

std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "INTEGER";
    case ColumnType::Real:
      return "REAL";
    case ColumnType::Text:
      break;
  }
  return "TEXT";
}

std::vector<std::string> column_names(const std::vector<std::string>& header) {
  std::vector<std::string> names;
  names.reserve(header.size());
  // Names taken so far, lower-cased; and for each plain name that clashed,
  // the first counter not yet known to give a taken name. Every counter below
  // it gave a taken name, and taken names stay taken, so the search for the
  // next column of that name starts there: each taken name is passed over at
  // most once per plain name, so naming is linear in the header.
  std::unordered_set<std::string> taken;
  std::unordered_map<std::string, int> next_counter;
  taken.reserve(header.size());
  for (size_t i = 0; i < header.size(); ++i) {
    std::string name(unicode::trim(header[i]));
    if (name.empty()) name = fmt::format("column_{}", i + 1);
    std::string lowered = ascii_lower(name);
    if (taken.insert(lowered).second) {
      names.push_back(std::move(name));
      continue;
    }
    // The counter goes on the plain name, never on an earlier candidate.
    int& counter = next_counter.try_emplace(lowered, 2).first->second;
    while (!taken.insert(fmt::format("{}_{}", lowered, counter)).second) ++counter;
    names.push_back(fmt::format("{}_{}", name, counter++));
  }
  return names;
}

void TableLayout::TypeScan::add(std::string_view cell) {
  if (text) return;
  const std::string_view value = trimmed(cell);
  if (value.empty()) return;
  if (has_leading_zero(value)) {
    text = true;
    return;
  }
  seen = true;
  if (all_integers && parse_integer(value)) return;
  all_integers = false;
  if (!parse_real(value)) text = true;
}

ColumnType TableLayout::TypeScan::type() const {
  if (text || !seen) return ColumnType::Text;
  return all_integers ? ColumnType::Integer : ColumnType::Real;
}

ColumnType column_type(const TextRows& rows, size_t column) {
  TableLayout::TypeScan scan;
  for (size_t row = 0; row < rows.size() && !scan.text; ++row) scan.add(rows.cell(row, column));
  return scan.type();
}

TableLayout::TableLayout(std::vector<std::string> header)
    : record_(std::move(header)), header_is_row_(holds_identifier_value(record_)) {
  width_ = record_.size();
  types_.resize(width_);
  if (header_is_row_) {
    TextRows first;
    for (const std::string& cell : record_) first.add_cell(cell);
    first.end_row();
    scan(first);
  }
}

void TableLayout::scan(const TextRows& rows) {
  for (size_t row = 0; row < rows.size(); ++row) {
    size_t cells = rows.cells(row);
    if (header_is_row_ && cells > width_) {
      width_ = cells;
      types_.resize(width_);
    }
    // Missing cells count as empty, and an empty value is skipped.
    cells = std::min(cells, width_);
    for (size_t i = 0; i < cells; ++i) types_[i].add(rows.cell(row, i));
  }
}

std::vector<std::string> TableLayout::header() const {
  if (header_is_row_) return std::vector<std::string>(width_);
  return record_;
}

const std::vector<std::string>* TableLayout::first_row() const {
  return header_is_row_ ? &record_ : nullptr;
}

ColumnType TableLayout::type(size_t column) const {
  return column < types_.size() ? types_[column].type() : ColumnType::Text;
}

Result<std::string> write_table(sql::Database& db, std::string_view base_name,
                                const TableLayout& layout, const NextRows& next,
                                std::string_view source) {
  const std::vector<std::string> header = layout.header();
  const std::string prefix = source.empty() ? std::string() : fmt::format("{}: ", source);
  // Known before any name is made, so a header far too wide costs no work.
  const int max_columns = db.set_limit(sql::kLimitColumn, -1);
  if (max_columns >= 0 && header.size() > static_cast<size_t>(max_columns)) {
    return fail(fmt::format("{}too many columns: the header has {}, a table may have at most {}",
                            prefix, header.size(), max_columns));
  }
  // SQL text ends at a NUL: such a name would cut the statement short.
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i].find('\0') != std::string::npos) {
      return fail(fmt::format("{}column {} of the header holds a NUL character", prefix, i + 1));
    }
  }
  // A value the server could not read back is refused here, where its row
  // and column can still be named.
  const size_t value_bytes = static_cast<size_t>(
      std::min(store::kValueBytes, std::max(0, db.set_limit(sql::kLimitLength, -1))));
  const std::vector<std::string> names = column_names(header);
  const std::string table = unique_table_name(db, base_name);
  std::vector<ColumnType> types;
  types.reserve(names.size());
  std::string definitions;
  std::string placeholders;
  for (size_t i = 0; i < names.size(); ++i) {
    types.push_back(layout.type(i));
    if (i > 0) {
      definitions += ", ";
      placeholders += ", ";
    }
    definitions += fmt::format("{} {}", sql::quote_identifier(names[i]), type_name(types[i]));
    placeholders += "?";
  }
  const std::string quoted = sql::quote_identifier(table);

  auto transaction = sql::Transaction::begin(db, "DEFERRED");
  if (!transaction) return std::unexpected(transaction.error());
  if (auto ok = db.exec(fmt::format("CREATE TABLE {} ({})", quoted, definitions)); !ok) {
    return std::unexpected(ok.error());
  }
  auto insert = db.prepare(fmt::format("INSERT INTO {} VALUES ({})", quoted, placeholders));
  if (!insert) return std::unexpected(insert.error());
  uint64_t written = 0;
  auto write_rows = [&](const TextRows& rows) -> Result<> {
    for (size_t row = 0; row < rows.size(); ++row) {
      ++written;
      for (size_t i = 0; i < names.size(); ++i) {
        const std::string_view value = trimmed(rows.cell(row, i));
        if (value.size() > value_bytes) {
          return fail(fmt::format("{}row {}, column {}: a value may hold at most {} bytes", prefix,
                                  written, i + 1, value_bytes));
        }
        auto bound = bind_cell(*insert, static_cast<int>(i + 1), types[i], value);
        if (!bound) return std::unexpected(bound.error());
      }
      if (auto done = insert->step(); !done) return std::unexpected(done.error());
      if (auto ok = insert->reset(); !ok) return std::unexpected(ok.error());
    }
    return {};
  };
  if (const std::vector<std::string>* first = layout.first_row()) {
    TextRows row;
    for (const std::string& cell : *first) row.add_cell(cell);
    row.end_row();
    if (auto ok = write_rows(row); !ok) return std::unexpected(ok.error());
  }
  for (;;) {
    auto rows = next();
    if (!rows) return std::unexpected(rows.error());
    if (*rows == nullptr) break;
    if (auto ok = write_rows(**rows); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = transaction->commit(); !ok) return std::unexpected(ok.error());
  return table;
}

Result<std::string> write_table(sql::Database& db, std::string_view base_name,
                                const std::vector<std::string>& header, const TextRows& rows,
                                std::string_view source) {
  TableLayout layout(header);
  layout.scan(rows);
  bool given = false;
  return write_table(
      db, base_name, layout,
      [&]() -> Result<const TextRows*> { return std::exchange(given, true) ? nullptr : &rows; },
      source);
}

std::string unique_table_name(sql::Database& db, std::string_view wished) {
  std::string base(unicode::trim(wished));
  if (base.empty()) base = "data";
  // NOCASE folds ASCII letters only: exactly how the database tells table
  // names apart, so a free name here is one that CREATE TABLE accepts.
  auto lookup =
      db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?1 COLLATE NOCASE");
  if (!lookup) return base;
  std::string candidate = base;
  for (int counter = 2;; ++counter) {
    if (!lookup->reset() || !lookup->bind_text(1, candidate)) return candidate;
    auto row = lookup->step();
    if (!row || !*row) return candidate;
    candidate = fmt::format("{}_{}", base, counter);
  }
}

std::string table_base_name(const std::filesystem::path& path) {
  return stem(path).value_or("data");
}

}  // namespace kivo::import
