#include "store/vault.hpp"

#include <fmt/format.h>

#include <array>

#include "base/sqlite.hpp"
#include "platform/files.hpp"

namespace kivo::store {

namespace {

// The vault's cells are text by construction; anything else means the file
// is not what the replica builder wrote, and is refused rather than converted.
Result<std::string> text_cell(const sql::Statement& row, int i) {
  if (row.column_type(i) != sql::Type::Text) {
    return fail(fmt::format("vault column {} holds a value that is not text", row.column_name(i)));
  }
  return row.column_text_utf8(i);
}

// Runs `select` and hands each row's N text cells to `take`.
template <size_t N, class Take>
Result<> read_rows(const std::filesystem::path& vault, std::string_view select, Take take) {
  // Read-only and without the create flag: a vault deleted after the
  // caller's existence test fails to open instead of coming back empty.
  auto db = sql::Database::open(vault, sql::kReadOnly | sql::kNoMutex);
  if (!db) return fail(db.error());
  auto rows = db->prepare(select);
  if (!rows) return fail(rows.error());
  while (true) {
    auto more = rows->step();
    if (!more) return fail(more.error());
    if (!*more) return {};
    std::array<std::string, N> cells;
    for (size_t i = 0; i < N; ++i) {
      auto cell = text_cell(*rows, static_cast<int>(i));
      if (!cell) return fail(cell.error());
      cells[i] = std::move(*cell);
    }
    take(cells);
  }
}

}  // namespace

std::filesystem::path vault_path(const std::filesystem::path& dataset_folder) {
  return dataset_folder / "vault.sqlite";
}

Result<ColumnValues> read_column_values(const std::filesystem::path& vault) {
  ColumnValues columns;
  auto read = read_rows<3>(vault, "SELECT col, value, token FROM colvals", [&](auto& cells) {
    columns.add(cells[0], std::move(cells[1]), std::move(cells[2]));
  });
  if (!read) return fail(read.error());
  return columns;
}

Result<TokenValues> read_token_values(const std::filesystem::path& vault) {
  TokenValues tokens;
  auto read = read_rows<2>(vault, "SELECT token, value FROM tokens", [&](auto& cells) {
    tokens.insert_or_assign(std::move(cells[0]), std::move(cells[1]));
  });
  if (!read) return fail(read.error());
  return tokens;
}

Result<ColumnValues> dataset_column_values(const std::filesystem::path& dataset_folder) {
  std::filesystem::path vault = vault_path(dataset_folder);
  if (!platform::entry_exists(vault)) return ColumnValues{};
  return read_column_values(vault);
}

Result<TokenValues> dataset_token_values(const std::filesystem::path& dataset_folder) {
  std::filesystem::path vault = vault_path(dataset_folder);
  if (!platform::entry_exists(vault)) return TokenValues{};
  return read_token_values(vault);
}

}  // namespace kivo::store
