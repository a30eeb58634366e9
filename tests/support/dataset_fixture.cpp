#include "support/dataset_fixture.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "base/sqlite.hpp"
#include "store/sandbox.hpp"

namespace kivo::testing {

namespace {

[[noreturn]] void abort_fixture(const std::string& what) {
  std::fprintf(stderr, "dataset fixture: %s\n", what.c_str());
  std::abort();
}

template <class T>
T need(Result<T> result, const char* what) {
  if (!result) abort_fixture(fmt::format("{}: {}", what, result.error().joined()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

sql::Database create_database(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  return need(sql::Database::open(file, sql::kReadWrite | sql::kCreate), "creating database");
}

}  // namespace

void write_replica(const std::filesystem::path& file, const std::vector<FixtureTable>& tables) {
  sql::Database db = create_database(file);
  for (const FixtureTable& table : tables) {
    std::string columns, slots;
    for (size_t i = 0; i < table.columns.size(); ++i) {
      columns += fmt::format("{}{}", i ? ", " : "", store::quote_identifier(table.columns[i]));
      slots += fmt::format("{}?{}", i ? ", " : "", i + 1);
    }
    need(db.exec(fmt::format("CREATE TABLE {} ({})", store::quote_identifier(table.name), columns)),
         "creating a table");
    if (table.rows.empty()) continue;
    auto insert = need(db.prepare(fmt::format("INSERT INTO {} VALUES ({})",
                                              store::quote_identifier(table.name), slots)),
                       "preparing an insert");
    for (const auto& row : table.rows) {
      need(insert.reset(), "resetting an insert");
      for (size_t i = 0; i < row.size(); ++i) {
        int slot = static_cast<int>(i + 1);
        need(row[i] ? insert.bind_text(slot, *row[i]) : insert.bind_null(slot), "binding");
      }
      need(insert.step(), "inserting a row");
    }
  }
}

void write_vault(const std::filesystem::path& file, const FixtureVault& vault) {
  sql::Database db = create_database(file);
  need(db.exec("CREATE TABLE tokens (token TEXT PRIMARY KEY, value TEXT NOT NULL);"
               "CREATE TABLE colvals (col TEXT NOT NULL, value TEXT NOT NULL, token TEXT NOT NULL);"
               "CREATE INDEX colvals_col ON colvals(col);"),
       "creating the vault");
  auto token = need(db.prepare("INSERT OR IGNORE INTO tokens VALUES (?1, ?2)"), "preparing");
  auto colval = need(db.prepare("INSERT INTO colvals VALUES (?1, ?2, ?3)"), "preparing");
  auto add_token = [&](const std::string& name, const std::string& value) {
    need(token.reset(), "resetting");
    need(token.bind_text(1, name), "binding");
    need(token.bind_text(2, value), "binding");
    need(token.step(), "inserting a token");
  };
  for (const FixtureColumnValue& row : vault.colvals) {
    need(colval.reset(), "resetting");
    need(colval.bind_text(1, row.col), "binding");
    need(colval.bind_text(2, row.value), "binding");
    need(colval.bind_text(3, row.token), "binding");
    need(colval.step(), "inserting a colvals row");
    add_token(row.token, row.value);
  }
  for (const auto& [name, value] : vault.text_tokens) add_token(name, value);
}

void write_dataset(const std::filesystem::path& folder, const FixtureDataset& dataset) {
  std::filesystem::create_directories(folder);
  store::Meta meta;
  meta.id = folder.filename().string();
  meta.name = meta.id;
  meta.created = "2025-03-07 14:25";
  for (const FixtureTable& table : dataset.tables) {
    meta.tables.push_back({table.name, table.rows.size(), table.columns});
  }
  meta.identifiers = dataset.identifiers;
  meta.ready = true;
  meta.is_protected = dataset.is_protected;
  need(store::save_meta(folder, meta), "saving meta.json");
  if (dataset.with_replica) write_replica(folder / "replica.sqlite", dataset.tables);
  if (dataset.vault) write_vault(folder / "vault.sqlite", *dataset.vault);
}

}  // namespace kivo::testing
