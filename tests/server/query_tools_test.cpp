/*
 * Drives the data_query and data_schema tool bodies against fixture datasets, each written into a
 * temporary kivo home as a replica database plus an optional vault. For a query, the user's real
 * values in comparisons are turned into vault tokens before SQLite runs it, and only tokens come
 * back. Failures take two forms. A statement that fails is an error answer, a CallToolResult with
 * is_error set. A dataset that cannot be opened, a broken vault or a poisoned lock is an
 * rpc_error. One DataServer lives per test, so the lookup budget it holds carries over between
 * calls within a test.
 */
#include "server/query_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "server/answers.hpp"
#include "server/tool_support.hpp"
#include "store/meta.hpp"
#include "support/fifo.hpp"
#include "support/kivo_home.hpp"

namespace kivo::server {

namespace {

namespace fs = std::filesystem;

// Rows "1".."n" of a one-column table.
std::vector<std::vector<std::optional<std::string>>> numbered(int n) {
  // Each row holds one cell, the row number as text, from "1" up to "n".
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (int i = 1; i <= n; ++i) rows.push_back({std::to_string(i)});
  return rows;
}

// people(id, email, city) with the emails pseudonymized, plus n(i) with 25
// rows; the vault knows two spellings of one address.
FixtureDataset people() {
  // Row 3's email is NULL, so that row never equals any value.
  FixtureDataset d;
  d.tables = {
      FixtureTable{
          "people",
          {"id", "email", "city"},
          {{"1", "email_1", "Oslo"}, {"2", "email_2", "Bergen"}, {"3", std::nullopt, "Oslo"}}},
      FixtureTable{"n", {"i"}, numbered(25)},
  };
  // Marks people.email as pseudonymized. These are the columns whose compared literals are looked
  // up in the vault.
  d.identifiers = {{"people", "email"}};
  // Each vault entry is a column, a real value and its token. Two different spellings of the first
  // address map to the same token, email_1.
  d.vault = FixtureVault{{{"email", "mira@example.org", "email_1"},
                          {"email", "tomas@example.com", "email_2"},
                          {"email", " MIRA@example.org", "email_1"}}};
  return d;
}

// KivoHomeTest provides the temporary home used by write() and dataset(). The helpers wrap the
// tool functions so each test passes only a dataset id and SQL.
class QueryToolsTest : public testing::KivoHomeTest {
 protected:
  ToolAnswer query(std::string_view id, std::string_view sql) {
    return data_query(server_, QueryParams{std::string(id), std::string(sql)});
  }
  ToolAnswer schema(std::string_view id) {
    return data_schema(server_, DatasetParams{std::string(id)});
  }

  // Shared by every call in one test, so lookups_left reflects all the queries made so far.
  DataServer server_;
};

// ---- data_query ------------------------------------------------------------

TEST_F(QueryToolsTest, RowCountForms) {
  // Table n holds 25 rows. The heading counts the rows shown, which stop at 20. When more rows
  // exist, the heading adds "(first 20 shown)", as in the unlimited query.
  write("d", people());
  struct Case {
    std::string sql;
    std::string head;
    int rows;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT i FROM n LIMIT 0", "0 rows:", 0},
           {"SELECT i FROM n LIMIT 1", "1 rows:", 1},
           {"SELECT i FROM n LIMIT 20", "20 rows:", 20},
           {"SELECT i FROM n", "20 rows (first 20 shown):", 20},
       }) {
    SCOPED_TRACE(c.sql);
    // The expected answer is the heading, the column line "i", then one line per value. For
    // example, LIMIT 1 gives "1 rows:\ni\n1".
    std::string want = c.head + "\ni";
    for (int i = 1; i <= c.rows; ++i) want += fmt::format("\n{}", i);
    EXPECT_EQ(query("d", c.sql), answer(want));
  }
}

// The user's value finds the row; only the token comes back, and nothing of
// the rewrite (no counts) is said.
TEST_F(QueryToolsTest, RealValueFindsTheTokenRow) {
  write("d", people());
  // The literal differs in case from both vault spellings and still finds row 1, so the lookup is
  // case-insensitive at least.
  EXPECT_EQ(query("d", "SELECT id, email, city FROM people WHERE email = 'Mira@Example.org'"),
            answer("1 rows:\nid | email | city\n1 | email_1 | Oslo"));
  // Row 3's NULL email drops out under SQL's NULL rules, so only row 2 comes back.
  EXPECT_EQ(query("d", "SELECT id FROM people WHERE LOWER(email) <> 'mira@example.org';"),
            answer("1 rows:\nid\n2"));
  // Plain equality and inequality comparisons leave the lookup budget untouched.
  EXPECT_EQ(server_.lookups_left->lock()->left(), LookupBudget::kStart);
}

TEST_F(QueryToolsTest, LikeTakesOneLookup) {
  write("d", people());
  // A LIKE pattern costs one lookup from the budget, and it still matches through the vault's real
  // values.
  EXPECT_EQ(query("d", "SELECT id FROM people WHERE email LIKE '%example.com'"),
            answer("1 rows:\nid\n2"));
  EXPECT_EQ(server_.lookups_left->lock()->left(), LookupBudget::kStart - 1);
}

// SQLite's message quotes the statement as it ran: tokens, never the value.
TEST_F(QueryToolsTest, FailingStatementIsAnErrorAnswerWithTheRewrittenText) {
  write("d", people());
  ToolAnswer answer =
      query("d", "SELECT id FROM people WHERE email = 'mira@example.org' AND AND city = 'Oslo'");
  ASSERT_TRUE(std::holds_alternative<CallToolResult>(answer));
  const CallToolResult& result = std::get<CallToolResult>(answer);
  EXPECT_TRUE(result.is_error);
  EXPECT_TRUE(result.text.starts_with("Error: ")) << result.text;
  EXPECT_NE(result.text.find("email IN ('email_1')"), std::string::npos) << result.text;
  // The real value's local part must not appear anywhere in the error text.
  EXPECT_EQ(result.text.find("mira"), std::string::npos) << result.text;
}

TEST_F(QueryToolsTest, StatementsTheSandboxRefuses) {
  write("d", people());
  EXPECT_EQ(query("d", "DELETE FROM people"),
            error_answer("Error: only reading queries are allowed"));
  // An unknown table is also an error answer quoting SQLite's own message, not an rpc_error.
  EXPECT_EQ(query("d", "SELECT * FROM nowhere"), error_answer("Error: no such table: nowhere"));
}

TEST_F(QueryToolsTest, DatasetWithoutVaultStillRuns) {
  FixtureDataset d = people();
  // Without a vault no rewriting happens. The real value is compared against the stored tokens as
  // it stands, and nothing matches.
  d.vault.reset();
  write("d", d);
  EXPECT_EQ(query("d", "SELECT id FROM people WHERE email = 'mira@example.org'"),
            answer("0 rows:\nid"));
}

TEST_F(QueryToolsTest, VaultFailuresAreRpcErrors) {
  write("d", people());
  fs::path vault = dataset("d") / "vault.sqlite";
  {
    auto db = sql::Database::open(vault, sql::kReadWrite);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("DROP TABLE colvals").has_value());
  }
  // Even "SELECT 1", which compares nothing, reads the vault, so a missing colvals table fails the
  // call as an rpc_error.
  EXPECT_EQ(query("d", "SELECT 1"), rpc_error("no such table: colvals"));
  {
    auto db = sql::Database::open(vault, sql::kReadWrite);
    ASSERT_TRUE(db.has_value());
    // The table is back with its three columns, but the value is an integer, not text. The vault
    // reader rejects it by naming the column.
    ASSERT_TRUE(db->exec("CREATE TABLE colvals (col, value, token);"
                         "INSERT INTO colvals VALUES ('email', 7, 'email_9')")
                    .has_value());
  }
  EXPECT_EQ(query("d", "SELECT 1"), rpc_error("vault column value holds a value that is not text"));
}

TEST_F(QueryToolsTest, MissingReplica) {
  FixtureDataset d = people();
  d.with_replica = false;
  write("d", d);
  // The same open failure surfaces differently by tool: data_query gives an error answer,
  // data_schema an rpc_error.
  EXPECT_EQ(query("d", "SELECT 1"), error_answer("Error: unable to open database file"));
  EXPECT_EQ(schema("d"), rpc_error("unable to open database file"));
}

// A FIFO in place of the replica or the vault is refused as unreadable, not
// waited on.
TEST_F(QueryToolsTest, ReplicaOrVaultThatIsAFifoIsUnreadable) {
  FixtureDataset d = people();
  d.with_replica = false;
  write("d", d);
  {
    // The FIFO exists only for this block, before dataset "v" is written. Its test would hang on
    // open if a FIFO were waited on rather than refused.
    testing::Fifo replica(dataset("d") / "replica.sqlite");
    EXPECT_EQ(query("d", "SELECT 1"), error_answer("Error: unable to open database file"));
    EXPECT_EQ(schema("d"), rpc_error("unable to open database file"));
  }
  write("v", people());
  // The real vault file is removed first so the FIFO can take its path.
  fs::remove(dataset("v") / "vault.sqlite");
  testing::Fifo vault(dataset("v") / "vault.sqlite");
  EXPECT_EQ(query("v", "SELECT 1"), rpc_error("unable to open database file"));
}

// A query that compares too many values matching nothing is answered as a
// failing statement and never runs.
TEST_F(QueryToolsTest, TooManyGuessesAreAnErrorAnswer) {
  write("d", people());
  std::string sql = "SELECT count(*) FROM people WHERE email IN ('mira@example.org'";
  // One real value plus 101 guesses that match no vault value. That many unmatched literals is
  // refused before the statement runs.
  for (int i = 0; i < 101; ++i) sql += fmt::format(", 'guess{}@example.org'", i);
  EXPECT_EQ(query("d", sql + ")"),
            error_answer("Error: the query compares too many values that match no real value"));
  // After the refusal, an ordinary query with one real value still answers normally.
  EXPECT_EQ(query("d", "SELECT count(*) FROM people WHERE email = 'mira@example.org'"),
            answer("1 rows:\ncount(*)\n1"));
}

TEST_F(QueryToolsTest, UnknownDatasetIsAnRpcError) {
  // An id that looks like a path is reported as an unknown dataset, like any name with no dataset
  // behind it.
  EXPECT_EQ(query("../d", "SELECT 1"), rpc_error("unknown dataset '../d'"));
  EXPECT_EQ(schema("nothing"), rpc_error("unknown dataset 'nothing'"));
}

// An internal failure while the budget is held poisons it for good; the
// schema, which never takes it, keeps answering.
TEST_F(QueryToolsTest, PoisonedLockRefusesQueriesButNotTheSchema) {
  FixtureDataset d;
  d.tables = {FixtureTable{"t", {"a"}, {{"x"}}}};
  write("d", d);
  try {
    // The guard is released as the exception unwinds. Leaving its scope through a throw poisons
    // the budget, as the query below shows.
    auto held = server_.lookups_left->lock();
    ASSERT_TRUE(held.has_value());
    throw std::logic_error("failure inside");
  } catch (const std::logic_error&) {
  }
  EXPECT_EQ(query("d", "SELECT a FROM t"), rpc_error("poisoned lock: another task failed inside"));
  // The schema answer never takes the budget, so it still lists the table, its sample and an empty
  // pseudonymized list.
  EXPECT_EQ(schema("d"), answer("CREATE TABLE \"t\" (\"a\");\n-- sample rows of t:\na\nx\n\n"
                                "Pseudonymized columns (tokens instead of real values): none"));
}

// ---- data_schema -----------------------------------------------------------

TEST_F(QueryToolsTest, SchemaListsTablesSamplesAndPseudonymizedColumns) {
  FixtureDataset d;
  d.tables = {
      FixtureTable{"t", {"id", "email"}, {{"1", "email_1"}, {"2", std::nullopt}, {"3", "email_3"}}},
      FixtureTable{"u", {"name"}, {}},
  };
  d.identifiers = {{"t", "email"}, {"u", "name"}};
  write("d", d);
  // The sample shows the first two rows only: t's third row is left out, and a NULL cell prints as
  // NULL. A table without rows shows just its column line. The pseudonymized columns come last as
  // table.column, comma-separated, whether or not they hold tokens.
  EXPECT_EQ(schema("d"),
            answer("CREATE TABLE \"t\" (\"id\", \"email\");\n"
                   "-- sample rows of t:\nid | email\n1 | email_1\n2 | NULL\n"
                   "\n"
                   "CREATE TABLE \"u\" (\"name\");\n"
                   "-- sample rows of u:\nname\n"
                   "\n"
                   "Pseudonymized columns (tokens instead of real values): t.email, u.name"));
}

// Only SQLite's own tables are hidden: "_" is no wildcard in the filter.
// A name with a double quote is sampled through its quoted form.
TEST_F(QueryToolsTest, SchemaNamesThatNeedCare) {
  FixtureDataset d;
  d.tables = {
      FixtureTable{"SQLiteExport", {"k"}, {{"1"}}},
      FixtureTable{"say \"hi\"", {"k"}, {{"2"}}},
  };
  write("d", d);
  {
    // Opened read-write only to add a table with ordinary SQL, so that its stored CREATE text
    // differs from the fixture's quoted form.
    auto db = sql::Database::open(dataset("d") / "replica.sqlite", sql::kReadWrite);
    ASSERT_TRUE(db.has_value());
    // Creates sqlite_sequence, which stays hidden.
    ASSERT_TRUE(db->exec("CREATE TABLE c (k INTEGER PRIMARY KEY AUTOINCREMENT)").has_value());
  }
  // Each table's CREATE text is printed as stored. The fixture quotes every name, doubling inner
  // quotes, while c keeps the text it was created with.
  EXPECT_EQ(schema("d"), answer("CREATE TABLE \"SQLiteExport\" (\"k\");\n"
                                "-- sample rows of SQLiteExport:\nk\n1\n\n"
                                "CREATE TABLE \"say \"\"hi\"\"\" (\"k\");\n"
                                "-- sample rows of say \"hi\":\nk\n2\n\n"
                                "CREATE TABLE c (k INTEGER PRIMARY KEY AUTOINCREMENT);\n"
                                "-- sample rows of c:\nk\n\n"
                                "Pseudonymized columns (tokens instead of real values): none"));
}

TEST_F(QueryToolsTest, SchemaOfAnEmptyReplicaIsTheColumnsLineAlone) {
  FixtureDataset d;
  // The identifier points at a table that does not exist. It is listed all the same, alone, since
  // the replica has no tables to describe.
  d.identifiers = {{"gone", "name"}};
  write("d", d);
  EXPECT_EQ(schema("d"),
            answer("Pseudonymized columns (tokens instead of real values): gone.name"));
}

// One table that cannot be read fails the whole answer.
TEST_F(QueryToolsTest, SchemaSampleFailureIsAnRpcError) {
  FixtureDataset d;
  d.tables = {FixtureTable{"t", {"a"}, {{"x"}}}};
  write("d", d);
  {
    auto db = sql::Database::open(dataset("d") / "replica.sqlite", sql::kReadWrite);
    ASSERT_TRUE(db.has_value());
    // writable_schema lets a row be put straight into sqlite_master. The row declares a virtual
    // table whose module is not loaded, so sampling it must fail.
    ASSERT_TRUE(db->exec("PRAGMA writable_schema = ON;"
                         "INSERT INTO sqlite_master VALUES ('table', 'broken', 'broken', 0, "
                         "'CREATE VIRTUAL TABLE broken USING nomodule()')")
                    .has_value());
  }
  // SQLite's error from the one broken table becomes the rpc_error for the whole schema.
  EXPECT_EQ(schema("d"), rpc_error("no such module: nomodule"));
}

}  // namespace
}  // namespace kivo::server
