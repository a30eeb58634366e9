#include "store/sandbox.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>

#include "store/render.hpp"
#include "support/sandbox_database.hpp"

namespace kivo::store {
namespace {

namespace fs = std::filesystem;

class SandboxTest : public kivo::testing::SandboxDatabaseTest {
 protected:
  // Passes a deadline argument of 60; the deadline test calls run_query directly with 1 instead,
  // so that its endless query is interrupted.
  Result<QueryResult> run(std::string_view sql, std::optional<uint64_t> cap = std::nullopt) {
    return run_query(path_, sql, cap, 60);
  }
};

TEST_F(SandboxTest, StatementRules) {
  struct Case {
    std::string sql;
    std::string error;  // empty: the statement runs and answers one row "1"
  };
  const Case cases[] = {
      {"SELECT 1", ""},
      {"SELECT 1;; ", ""},
      {"SELECT 1; -- c", ""},
      {"SELECT 1; /* c */ ;", ""},
      {"\u00a0\u3000SELECT 1;\n\u2028", ""},
      {"SELECT 1; SELECT 2", "Multiple statements provided"},
      {"SELECT 1; -- c\nSELECT 2", "Multiple statements provided"},
      {"", "not an error"},
      {";", "not an error"},
      {" ;; ; ", "not an error"},
      {"-- only a comment", "not an error"},
      {"/* c */", "not an error"},
      {"DELETE FROM t", "only reading queries are allowed"},
      {"INSERT INTO t VALUES (1, 'x')", "only reading queries are allowed"},
      {"CREATE TABLE x(a)", "only reading queries are allowed"},
      // The read-only test comes before the parameter count.
      {"DELETE FROM t WHERE n = ?", "only reading queries are allowed"},
      {"SELECT * FROM t WHERE n = ?",
       "Wrong number of parameters passed to query. Got 0, needed 1"},
      {"ATTACH 'other.sqlite' AS other", "too many attached databases - max 0"},
  };
  // Each case either yields exactly one row holding the integer 1, or fails with exactly the
  // listed message.
  for (const Case& c : cases) {
    auto result = run(c.sql);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.sql << ": " << result.error().message();
      // The cell must be an int64_t, not a double or text, since SqlValue keeps the storage class.
      EXPECT_EQ(result->rows, (std::vector<std::vector<sql::SqlValue>>{{int64_t{1}}})) << c.sql;
    } else {
      ASSERT_FALSE(result.has_value()) << c.sql;
      EXPECT_EQ(result.error().message(), c.error) << c.sql;
    }
  }
}

// Only the end of each message is checked: the engine's own wording comes first, then the
// statement text (blanks and trailing semicolon trimmed) and the error offset within that text. In
// the first case "SELECT " is 7 characters, so offset 7 points at "nope".
TEST_F(SandboxTest, PrepareErrorsQuoteTheTextAndOffset) {
  struct Case {
    std::string sql;
    std::string suffix;
  };
  const Case cases[] = {
      {"  SELECT nope FROM t ;", " in SELECT nope FROM t at offset 7"},
      // A failing rest after a first statement is quoted alone.
      {"SELECT 1; SELEC 2", " in  SELEC 2 at offset 1"},
  };
  for (const Case& c : cases) {
    auto result = run(c.sql);
    ASSERT_FALSE(result.has_value()) << c.sql;
    const std::string& message = result.error().message();
    // Guards the substr below: a message shorter than the suffix would make the start position
    // wrap around.
    ASSERT_GT(message.size(), c.suffix.size()) << message;
    EXPECT_EQ(message.substr(message.size() - c.suffix.size()), c.suffix) << message;
  }
}

TEST_F(SandboxTest, ProcessWideSettingsAreRefused) {
  // Harmless values: should the refusal fail, the process keeps its defaults.
  for (const char* sql :
       {"PRAGMA hard_heap_limit = 0", "PRAGMA SOFT_HEAP_LIMIT=0", "PRAGMA main.soft_heap_limit=0",
        "PRAGMA temp_store_directory = ''", "PRAGMA data_store_directory = ''"})
    EXPECT_FALSE(run(sql).has_value()) << sql;
  // Reading a setting changes nothing and stays allowed.
  auto read = run("PRAGMA hard_heap_limit");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The query answers with a single row holding the current value.
  EXPECT_EQ(read->rows.size(), 1u);
}

TEST_F(SandboxTest, DeadlineInterruptsAfterRowsWereRead) {
  // The first row comes at once; the search for a second one never ends.
  auto result = run_query(path_,
                          "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k)"
                          " SELECT i FROM k WHERE i = 1 OR i < 0",
                          std::nullopt, 1);
  // A row had already been read, yet no partial result is returned; the whole call fails.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "interrupted");
}

// Truncation is flagged only when a row beyond the cap exists. With cap 20, 20 available rows give
// 20 rows and false, and 21 give 20 rows and true. Cap 0 with one row gives no rows and true; no
// cap returns all 25.
TEST_F(SandboxTest, RowCap) {
  struct Case {
    std::optional<uint64_t> cap;
    int64_t available;
    size_t rows;
    bool truncated;
  };
  const Case cases[] = {
      {20, 20, 20, false},           {20, 21, 20, true}, {20, 25, 20, true}, {20, 0, 0, false},
      {std::nullopt, 25, 25, false}, {0, 1, 0, true},
  };
  for (const Case& c : cases) {
    auto result = run(fmt::format("SELECT n FROM t WHERE n <= {} ORDER BY n", c.available), c.cap);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->rows.size(), c.rows) << c.available;
    EXPECT_EQ(result->truncated, c.truncated) << c.available;
    // ORDER BY n makes row i hold n = i + 1.
    for (size_t i = 0; i < result->rows.size(); ++i)
      EXPECT_EQ(result->rows[i][0], sql::SqlValue(int64_t(i + 1)));
  }
}

TEST_F(SandboxTest, CapStopsBeforeTheRestRuns) {
  // Row 23 fails; with a cap of 20 only 21 rows are ever fetched. (No ORDER
  // BY: a sort would compute every row before the first one is returned.)
  const char* sql = "SELECT CASE WHEN n <= 22 THEN n ELSE abs(-9223372036854775807 - 1) END FROM t";
  auto capped = run(sql, 20);
  ASSERT_TRUE(capped.has_value()) << capped.error().message();
  EXPECT_TRUE(capped->truncated);
  // Without the cap the failing fetch fails the whole call.
  EXPECT_FALSE(run(sql).has_value());
}

TEST_F(SandboxTest, CellsKeepTheirStorageClass) {
  // Unnamed columns take their expression text as their name, and the repeated alias "a" stays
  // twice.
  auto result = run("SELECT NULL AS a, 42 AS a, 1.5, 'é', x'010203', CAST(x'c328' AS TEXT)");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->columns, (std::vector<std::string>{"a", "a", "1.5", "'é'", "x'010203'",
                                                       "CAST(x'c328' AS TEXT)"}));
  const std::vector<sql::SqlValue> want = {std::monostate{}, int64_t{42},         1.5,
                                           std::string("é"), sql::Blob{"\1\2\3"}, std::monostate{}};
  EXPECT_EQ(result->rows, std::vector<std::vector<sql::SqlValue>>{want});
  EXPECT_FALSE(result->truncated);
}

TEST_F(SandboxTest, InvalidUtf8TextRendersAsNull) {
  auto result = run("SELECT s, length(s) AS n FROM bad");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The invalid text renders as NULL, while length(s), computed inside the engine, still answers
  // 3.
  EXPECT_EQ(render_table(*result), "s | n\nNULL | 3");
}

TEST_F(SandboxTest, MissingFileIsNotCreated) {
  const fs::path missing = folder_.path() / "missing.sqlite";
  // The missing file is opened without being created, and the engine's open error is passed on as
  // it stands.
  auto result = run_query(missing, "SELECT 1", 20, 60);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "unable to open database file");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SandboxTest, OpenReadOnlyRefusesWrites) {
  // This test uses the lower-level handle; reads still succeed on it, and the count confirms the
  // 25 rows that RowCap relies on.
  auto db = open_read_only(path_, 10);
  ASSERT_TRUE(db.has_value());
  EXPECT_FALSE(db->exec("DELETE FROM t").has_value());
  auto count = db->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.has_value());
  ASSERT_EQ(count->step(), true);
  EXPECT_EQ(count->column_int(0), 25);
}

}  // namespace
}  // namespace kivo::store
