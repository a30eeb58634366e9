#include "import/table.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "base/value_shapes.hpp"
#include "import/file_name.hpp"
#include "import/number.hpp"

namespace kivo::import {

namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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

Result<> bind_cell(sql::Statement& insert, int index, ColumnType type, std::string_view cell) {
  std::string_view value = trimmed(cell);
  if (value.empty()) return insert.bind_null(index);
  if (type == ColumnType::Real) {
    if (auto real = parse_real(value)) return insert.bind_double(index, *real);
  } else if (type == ColumnType::Integer) {
    if (auto integer = parse_integer(value)) return insert.bind_int(index, *integer);
  }
  return insert.bind_text(index, value);
}

// A phone in a header needs a "+", a "(" or ten digits: "01.01.2024" or
// "2023-2024" are the phone shape's too, and read as column names.
bool is_full_phone(std::string_view value) {
  return is_phone_shape(value) &&
         (value.find_first_of("+(") != std::string_view::npos || digits_only(value).size() >= 10);
}

// The header followed by the rows, as rows.
TextRows with_first_row(const std::vector<std::string>& first, const TextRows& rows) {
  TextRows all;
  for (const std::string& cell : first) all.add_cell(cell);
  all.end_row();
  for (size_t row = 0; row < rows.size(); ++row) {
    for (size_t i = 0; i < rows.cells(row); ++i) all.add_cell(rows.cell(row, i));
    all.end_row();
  }
  return all;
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
  auto taken = [&names](std::string_view candidate) {
    for (const std::string& earlier : names) {
      if (equals_ascii_nocase(earlier, candidate)) return true;
    }
    return false;
  };
  for (size_t i = 0; i < header.size(); ++i) {
    std::string name(unicode::trim(header[i]));
    if (name.empty()) name = fmt::format("column_{}", i + 1);
    std::string candidate = name;
    // The counter goes on the plain name, never on an earlier candidate.
    for (int counter = 2; taken(candidate); ++counter) {
      candidate = fmt::format("{}_{}", name, counter);
    }
    names.push_back(std::move(candidate));
  }
  return names;
}

ColumnType column_type(const TextRows& rows, size_t column) {
  bool seen = false;
  bool all_integers = true;
  for (size_t row = 0; row < rows.size(); ++row) {
    std::string_view value = trimmed(rows.cell(row, column));
    if (value.empty()) continue;
    if (has_leading_zero(value)) return ColumnType::Text;
    seen = true;
    if (all_integers && parse_integer(value)) continue;
    all_integers = false;
    if (!parse_real(value)) return ColumnType::Text;
  }
  if (!seen) return ColumnType::Text;
  return all_integers ? ColumnType::Integer : ColumnType::Real;
}

Result<std::string> write_table(sql::Database& db, std::string_view base_name,
                                const std::vector<std::string>& header, const TextRows& rows) {
  if (holds_identifier_value(header)) {
    // No header: every column is named as a blank entry, and none is cut off.
    size_t width = header.size();
    for (size_t row = 0; row < rows.size(); ++row) width = std::max(width, rows.cells(row));
    return write_table(db, base_name, std::vector<std::string>(width),
                       with_first_row(header, rows));
  }
  const std::vector<std::string> names = column_names(header);
  const std::string table = unique_table_name(db, base_name);
  std::vector<ColumnType> types;
  types.reserve(names.size());
  std::string definitions;
  std::string placeholders;
  for (size_t i = 0; i < names.size(); ++i) {
    types.push_back(column_type(rows, i));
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
  for (size_t row = 0; row < rows.size(); ++row) {
    for (size_t i = 0; i < names.size(); ++i) {
      auto bound = bind_cell(*insert, static_cast<int>(i + 1), types[i], rows.cell(row, i));
      if (!bound) return std::unexpected(bound.error());
    }
    if (auto done = insert->step(); !done) return std::unexpected(done.error());
    if (auto ok = insert->reset(); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = transaction->commit(); !ok) return std::unexpected(ok.error());
  return table;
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
