// Small datasets built in code for tests: meta.json through save_meta,
// original.sqlite as the import leaves it, and replica.sqlite and vault.sqlite
// with the tables and columns the replica builder writes. TempFolder and
// ScopedEnv come with it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/meta.hpp"
#include "support/scratch.hpp"

namespace kivo::testing {

// One table of the replica; a cell is text or NULL (nullopt).
struct FixtureTable {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// One colvals row: lower-cased column name, real value, token.
struct FixtureColumnValue {
  std::string col;
  std::string value;
  std::string token;
};

struct FixtureVault {
  std::vector<FixtureColumnValue> colvals;
  // (token, value) pairs of tokens found only in free text; every colvals
  // token is written to `tokens` as well.
  std::vector<std::pair<std::string, std::string>> text_tokens;
};

struct FixtureDataset {
  std::vector<FixtureTable> tables;  // meta.json's tables and replica.sqlite
  std::vector<store::Column> identifiers;
  std::vector<store::Column> known_identifiers;
  bool is_protected = true;
  bool ready = true;
  bool with_replica = true;
  bool with_original = false;         // the tables as original.sqlite too
  std::optional<FixtureVault> vault;  // no vault.sqlite when absent
};

// Writes meta.json (id = the folder's name), original.sqlite, replica.sqlite
// and vault.sqlite into `folder`, creating it when missing. Aborts the test
// binary on failure: a broken fixture is a fault of the test.
void write_dataset(const std::filesystem::path& folder, const FixtureDataset& dataset);
// Writes meta.json (not ready) and original.sqlite with the dataset's tables
// and identifiers, as an import leaves a dataset for preparation; `ready`,
// `with_replica` and `vault` are not looked at.
void write_original(const std::filesystem::path& folder, const FixtureDataset& dataset);
// Any database of text and NULL cells: original.sqlite or replica.sqlite.
void write_replica(const std::filesystem::path& file, const std::vector<FixtureTable>& tables);
void write_vault(const std::filesystem::path& file, const FixtureVault& vault);

}  // namespace kivo::testing
