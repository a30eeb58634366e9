#include "store/vault.hpp"

#include <fmt/format.h>

#include "base/sqlite.hpp"

namespace kivo::store {

namespace {

// Read-only and without the create flag: a vault deleted after the caller's
// existence test fails to open instead of coming back as an empty file.
Result<sql::Database> open_vault(const std::filesystem::path& vault) {
  return sql::Database::open(vault, sql::kReadOnly | sql::kNoMutex);
}

// The vault's cells are text by construction; anything else means the file
// is not what the replica builder wrote, and is refused rather than converted.
Result<std::string> text_cell(const sql::Statement& row, int i) {
  if (row.column_type(i) != sql::Type::Text) {
    return fail(fmt::format("vault column {} holds a value that is not text", row.column_name(i)));
  }
  return row.column_text_utf8(i);
}

}  // namespace

std::filesystem::path vault_path(const std::filesystem::path& dataset_folder) {
  return dataset_folder / "vault.sqlite";
}

Result<ColumnValues> read_column_values(const std::filesystem::path& vault) {
  auto db = open_vault(vault);
  if (!db) return fail(db.error());
  auto rows = db->prepare("SELECT col, value, token FROM colvals");
  if (!rows) return fail(rows.error());
  ColumnValues columns;
  while (true) {
    auto more = rows->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto col = text_cell(*rows, 0);
    if (!col) return fail(col.error());
    auto value = text_cell(*rows, 1);
    if (!value) return fail(value.error());
    auto token = text_cell(*rows, 2);
    if (!token) return fail(token.error());
    columns[std::move(*col)].push_back({std::move(*value), std::move(*token)});
  }
  return columns;
}

Result<TokenValues> read_token_values(const std::filesystem::path& vault) {
  auto db = open_vault(vault);
  if (!db) return fail(db.error());
  auto rows = db->prepare("SELECT token, value FROM tokens");
  if (!rows) return fail(rows.error());
  TokenValues tokens;
  while (true) {
    auto more = rows->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto token = text_cell(*rows, 0);
    if (!token) return fail(token.error());
    auto value = text_cell(*rows, 1);
    if (!value) return fail(value.error());
    tokens.insert_or_assign(std::move(*token), std::move(*value));
  }
  return tokens;
}

}  // namespace kivo::store
