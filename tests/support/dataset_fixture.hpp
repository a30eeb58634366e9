// Small datasets built in code for tests: a temporary folder that removes
// itself, meta.json through save_meta, and replica.sqlite and vault.sqlite
// with the tables and columns the replica builder writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/meta.hpp"

namespace kivo::testing {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (nullopt removes it) until the scope ends.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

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
  bool is_protected = true;
  bool with_replica = true;
  std::optional<FixtureVault> vault;  // no vault.sqlite when absent
};

// Writes meta.json (ready, id = the folder's name), replica.sqlite and
// vault.sqlite into `folder`, creating it when missing. Aborts the test
// binary on failure: a broken fixture is a fault of the test.
void write_dataset(const std::filesystem::path& folder, const FixtureDataset& dataset);
void write_replica(const std::filesystem::path& file, const std::vector<FixtureTable>& tables);
void write_vault(const std::filesystem::path& file, const FixtureVault& vault);

}  // namespace kivo::testing
