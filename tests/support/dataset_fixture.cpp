/*
 * Builds test datasets on disk: meta.json through store::save_meta, and SQLite files for the
 * original, the replica and the vault. write_dataset derives the meta record from the fixture's
 * tables, then calls write_replica for each database asked for and write_vault when a vault is
 * given. write_original reuses write_dataset with its flags forced to the state an import leaves.
 * Every fallible step goes through need, which aborts the process with a message, so callers check
 * no results.
 */
#include "support/dataset_fixture.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "store/dataset_files.hpp"
#include "store/vault.hpp"

namespace kivo::testing {

namespace {

[[noreturn]] void abort_fixture(const std::string& what) {
  std::fprintf(stderr, "dataset fixture: %s\n", what.c_str());
  std::abort();
}

// Unwraps a Result or aborts; for Result<void> the if constexpr drops the return, so one template
// serves steps with and without a value.
template <class T>
T need(Result<T> result, const char* what) {
  if (!result) abort_fixture(fmt::format("{}: {}", what, result.error().joined()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

sql::Database create_database(const std::filesystem::path& file) {
  // Removing first makes kCreate start from an empty file, so writing to the same path again does
  // not meet earlier tables.
  std::filesystem::remove(file);
  return need(sql::Database::open(file, sql::kReadWrite | sql::kCreate), "creating database");
}

}  // namespace

void write_replica(const std::filesystem::path& file, const std::vector<FixtureTable>& tables) {
  sql::Database db = create_database(file);
  auto transaction = need(sql::Transaction::begin(db), "beginning a transaction");
  for (const FixtureTable& table : tables) {
    std::string columns, slots;
    for (size_t i = 0; i < table.columns.size(); ++i) {
      // Columns are declared without types; slots are numbered placeholders, e.g. three columns
      // give "?1, ?2, ?3".
      columns += fmt::format("{}{}", i ? ", " : "", sql::quote_identifier(table.columns[i]));
      slots += fmt::format("{}?{}", i ? ", " : "", i + 1);
    }
    need(db.exec(fmt::format("CREATE TABLE {} ({})", sql::quote_identifier(table.name), columns)),
         "creating a table");
    // A table without rows is still created but needs no insert statement.
    if (table.rows.empty()) continue;
    auto insert = need(db.prepare(fmt::format("INSERT INTO {} VALUES ({})",
                                              sql::quote_identifier(table.name), slots)),
                       "preparing an insert");
    for (const auto& row : table.rows) {
      // One prepared insert serves every row, so it is reset before the next row is bound.
      need(insert.reset(), "resetting an insert");
      for (size_t i = 0; i < row.size(); ++i) {
        int slot = static_cast<int>(i + 1);
        // A nullopt cell is bound as NULL, any other as text.
        need(row[i] ? insert.bind_text(slot, *row[i]) : insert.bind_null(slot), "binding");
      }
      need(insert.step(), "inserting a row");
    }
  }
  need(transaction.commit(), "committing");
}

void write_vault(const std::filesystem::path& file, const FixtureVault& vault) {
  // Every colvals token is in tokens too, once, with the value it was given for.
  std::vector<std::pair<std::string, std::string>> tokens;  // (value, token)
  // colvals are added first, so a token also listed in text_tokens keeps its colvals value, and
  // later repeats are dropped; the pairs are stored as (value, token), the reverse of text_tokens.
  std::unordered_set<std::string> seen;
  for (const FixtureColumnValue& row : vault.colvals)
    if (seen.insert(row.token).second) tokens.emplace_back(row.value, row.token);
  for (const auto& [token, value] : vault.text_tokens)
    if (seen.insert(token).second) tokens.emplace_back(value, token);
  std::vector<store::ColumnToken> colvals;
  // Every colvals row is passed on, repeated tokens included.
  for (const FixtureColumnValue& row : vault.colvals)
    colvals.push_back({row.col, row.value, row.token});
  need(store::write_vault(file, tokens, colvals), "writing the vault");
}

void write_dataset(const std::filesystem::path& folder, const FixtureDataset& dataset) {
  std::filesystem::create_directories(folder);
  store::Meta meta;
  // The id and name are the folder's last component, e.g. a folder data/abc gives id "abc".
  meta.id = folder.filename().string();
  meta.name = meta.id;
  meta.created = "2025-03-07 14:25";
  for (const FixtureTable& table : dataset.tables) {
    meta.tables.push_back({table.name, table.rows.size(), table.columns});
  }
  meta.identifiers = dataset.identifiers;
  meta.known_identifiers = dataset.known_identifiers;
  meta.ready = dataset.ready;
  meta.is_protected = dataset.is_protected;
  need(store::save_meta(folder, meta), "saving meta.json");
  // The same tables go into original.sqlite and replica.sqlite when both are asked for.
  if (dataset.with_original) write_replica(store::original_path(folder), dataset.tables);
  if (dataset.with_replica) write_replica(store::replica_path(folder), dataset.tables);
  if (dataset.vault) write_vault(store::vault_path(folder), *dataset.vault);
}

void write_original(const std::filesystem::path& folder, const FixtureDataset& dataset) {
  // Works on a copy so the caller's dataset is unchanged; tables, identifiers and is_protected
  // pass through as given.
  FixtureDataset imported = dataset;
  imported.ready = false;
  imported.with_original = true;
  imported.with_replica = false;
  imported.vault.reset();
  write_dataset(folder, imported);
}

}  // namespace kivo::testing
