#include "store/vault.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "support/scratch.hpp"

namespace kivo::store {
namespace {

std::vector<std::string> rows_of(const std::filesystem::path& file, std::string_view select) {
  auto db = sql::Database::open(file, sql::kReadOnly);
  if (!db) return {db.error().message()};
  auto rows = db->prepare(select);
  if (!rows) return {rows.error().message()};
  std::vector<std::string> out;
  while (rows->step().value_or(false)) {
    std::string line;
    for (int i = 0; i < rows->column_count(); ++i) line += (i ? "|" : "") + rows->column_text(i);
    out.push_back(line);
  }
  return out;
}

class VaultWriting : public ::testing::Test {
 protected:
  std::filesystem::path vault() const { return folder_.path() / "vault.sqlite"; }
  kivo::testing::TempFolder folder_;
};

TEST_F(VaultWriting, WritesTheSchemaAndRowsTheReadersRead) {
  const std::vector<std::pair<std::string, std::string>> tokens = {
      {"Mira", "name_1"}, {"a@x", "email_1"}, {"", "name_2"}};
  const std::vector<ColumnToken> colvals = {
      {"name", "Mira", "name_1"},
      {"email", "a@x", "email_1"},
      {"name", "", "name_2"},
      {"name", "Mira", "name_1"}};  // a repeated pair is kept: colvals has no key
  ASSERT_TRUE(write_vault(vault(), tokens, colvals).has_value());

  EXPECT_EQ(rows_of(vault(), "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL"),
            (std::vector<std::string>{
                "table|tokens|CREATE TABLE tokens (token TEXT PRIMARY KEY, value TEXT NOT NULL)",
                "table|colvals|CREATE TABLE colvals (col TEXT NOT NULL, value TEXT NOT NULL, "
                "token TEXT NOT NULL)",
                "index|colvals_col|CREATE INDEX colvals_col ON colvals(col)"}));

  auto columns = read_column_values(vault());
  ASSERT_TRUE(columns.has_value()) << columns.error().message();
  EXPECT_EQ(columns->keys(), (std::vector<std::string>{"name", "email"}));
  EXPECT_EQ(*columns->find("name"),
            (std::vector<ValueToken>{{"Mira", "name_1"}, {"", "name_2"}, {"Mira", "name_1"}}));
  auto values = read_token_values(vault());
  ASSERT_TRUE(values.has_value()) << values.error().message();
  EXPECT_EQ(*values, (TokenValues{{"name_1", "Mira"}, {"email_1", "a@x"}, {"name_2", ""}}));
}

TEST_F(VaultWriting, ReplacesAnEarlierVault) {
  const std::map<std::string, std::string> first = {{"old", "name_1"}};
  ASSERT_TRUE(write_vault(vault(), first, {}).has_value());
  const std::map<std::string, std::string> second = {{"new", "name_1"}};
  ASSERT_TRUE(write_vault(vault(), second, {}).has_value());
  EXPECT_EQ(rows_of(vault(), "SELECT token, value FROM tokens"),
            std::vector<std::string>{"name_1|new"});
}

TEST_F(VaultWriting, AFailedWriteLeavesNoTables) {
  // One token for two values breaks the key of tokens; nothing is committed.
  const std::vector<std::pair<std::string, std::string>> tokens = {{"a", "name_1"},
                                                                   {"b", "name_1"}};
  auto written = write_vault(vault(), tokens, {});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "UNIQUE constraint failed: tokens.token");
  EXPECT_EQ(rows_of(vault(), "SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"0"});

  auto writer = VaultWriter::create(vault());
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->add_token("name_1", "a").has_value());
  writer = VaultWriter::create(folder_.path() / "other.sqlite");  // the first is dropped
  EXPECT_EQ(rows_of(vault(), "SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace kivo::store
