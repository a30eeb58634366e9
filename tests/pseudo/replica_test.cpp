#include "pseudo/replica.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "platform/files.hpp"
#include "server/answers.hpp"
#include "server/query_tools.hpp"
#include "server/tool_support.hpp"
#include "store/dataset_files.hpp"
#include "store/meta.hpp"
#include "support/dataset_steps.hpp"
#include "support/kivo_home.hpp"

namespace kivo::pseudo {
namespace {

namespace fs = std::filesystem;
using testing::FixtureDataset;
using testing::FixtureTable;

// customers(name, email, note, n) and orders(buyer_email, amount): an empty
// name, NULL cells, and addresses in two identifier columns.
FixtureDataset shop() {
  FixtureDataset d;
  d.tables = {
      FixtureTable{"customers",
                   {"name", "email", "note", "n"},
                   {{"Alice", "a@x.org", "short", "1"},
                    {"Bob", std::nullopt, "ok", "2"},
                    {"", "b@x.org", std::nullopt, "3"},
                    {"Alice", "a@x.org", "x", "4"}}},
      FixtureTable{"orders",
                   {"buyer_email", "amount"},
                   {{"b@x.org", "10"}, {"a@x.org", "20"}, {"c@x.org", "30"}}},
  };
  d.identifiers = {{"customers", "name"}, {"customers", "email"}, {"orders", "buyer_email"}};
  return d;
}

// Every row of a table, cells joined by "|": text as it is, other storage
// classes marked.
std::vector<std::string> rows_of(const fs::path& file, std::string_view table,
                                 std::string_view order = "rowid") {
  auto db = sql::Database::open(file, sql::kReadOnly);
  EXPECT_TRUE(db) << file;
  if (!db) return {};
  auto rows =
      db->prepare(fmt::format("SELECT * FROM {} ORDER BY {}", sql::quote_identifier(table), order));
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return {};
  std::vector<std::string> out;
  while (rows->step().value_or(false)) {
    std::string row;
    for (int i = 0; i < rows->column_count(); ++i) {
      if (i) row += "|";
      switch (rows->column_type(i)) {
        case sql::Type::Null:
          row += "NULL";
          break;
        case sql::Type::Integer:
          row += fmt::format("int {}", rows->column_int(i));
          break;
        case sql::Type::Float:
          row += fmt::format("real {}", rows->column_double(i));
          break;
        case sql::Type::Blob:
          row += "blob";
          break;
        case sql::Type::Text:
          row += rows->column_text(i);
          break;
      }
    }
    out.push_back(row);
  }
  return out;
}

void run_sql(const fs::path& file, std::string_view sql) {
  auto db = sql::Database::open(file, sql::kReadWrite);
  ASSERT_TRUE(db);
  auto done = db->exec(sql);
  ASSERT_TRUE(done) << done.error().message();
}

class BuildReplicaTest : public testing::KivoHomeTest {
 protected:
  fs::path folder() const { return dataset("d"); }
  fs::path original() const { return store::original_path(folder()); }
  fs::path replica() const { return store::replica_path(folder()); }
  fs::path vault() const { return store::vault_path(folder()); }
  store::Meta meta() const { return store::load_meta(folder()).value(); }
  std::vector<std::string> tokens() const { return rows_of(vault(), "tokens", "token"); }
  std::vector<std::string> colvals() const { return rows_of(vault(), "colvals"); }
  std::vector<std::string> files() const {
    std::vector<std::string> names = platform::list_folder(folder()).value();
    std::sort(names.begin(), names.end());
    return names;
  }
  server::ToolAnswer query(std::string_view sql) {
    return server::data_query(server_, server::QueryParams{"d", std::string(sql)});
  }

  server::DataServer server_;
};

// The vault's tokens are stored in token order (byte order of the texts),
// also where tokens agree in their first 16 bytes and more.
TEST_F(BuildReplicaTest, VaultTokensAreStoredInTokenOrder) {
  FixtureDataset d;
  FixtureTable t{"t", {"n", "customer_reference_number"}, {}};
  for (int i = 1; i <= 12; ++i)
    t.rows.push_back({std::to_string(100 + i % 3), fmt::format("ref {:02}", i)});
  d.tables = {t};
  d.identifiers = {{"t", "customer_reference_number"}, {"t", "n"}};
  testing::write_original(folder(), d);
  ASSERT_TRUE(testing::build_replica_at(folder()));
  std::vector<std::string> by_token = tokens();
  ASSERT_EQ(by_token.size(), 15u);
  EXPECT_EQ(by_token[0], "customer_reference_number_1|ref 01");
  EXPECT_EQ(by_token[1], "customer_reference_number_10|ref 10");
  EXPECT_EQ(rows_of(vault(), "tokens"), by_token);
}

TEST_F(BuildReplicaTest, PreparesAProtectedDataset) {
  testing::write_original(folder(), shop());
  auto report = testing::build_replica_at(folder());
  ASSERT_TRUE(report) << report.error().joined();
  // Values in ascending order per column; a value keeps the token of the
  // first column that had it.
  EXPECT_EQ(rows_of(replica(), "customers"),
            (std::vector<std::string>{"name_2|email_1|short|1", "name_3|NULL|ok|2",
                                      "name_1|email_2|NULL|3", "name_2|email_1|x|4"}));
  EXPECT_EQ(rows_of(replica(), "orders"),
            (std::vector<std::string>{"email_2|10", "email_1|20", "buyer_email_1|30"}));
  EXPECT_EQ(tokens(),
            (std::vector<std::string>{"buyer_email_1|c@x.org", "email_1|a@x.org", "email_2|b@x.org",
                                      "name_1|", "name_2|Alice", "name_3|Bob"}));
  EXPECT_EQ(colvals(),
            (std::vector<std::string>{"name||name_1", "name|Alice|name_2", "name|Bob|name_3",
                                      "email|a@x.org|email_1", "email|b@x.org|email_2",
                                      "buyer_email|a@x.org|email_1", "buyer_email|b@x.org|email_2",
                                      "buyer_email|c@x.org|buyer_email_1"}));
  const store::Audit audit{4, 7, 0, 0};  // Alice and the addresses; Bob is too short
  EXPECT_EQ(*report, (ReplicaReport{audit, 6, 0, 0, false}));
  store::Meta saved = meta();
  EXPECT_TRUE(saved.ready);
  EXPECT_EQ(saved.audit, audit);
  EXPECT_TRUE(saved.text_columns.empty());
  EXPECT_EQ(files(), (std::vector<std::string>{"meta.json", "original.sqlite", "replica.sqlite",
                                               "vault.sqlite"}));
  // The original is only read.
  EXPECT_EQ(rows_of(original(), "orders"),
            (std::vector<std::string>{"b@x.org|10", "a@x.org|20", "c@x.org|30"}));
}

TEST_F(BuildReplicaTest, ServesTokensForRealValuesInQueries) {
  testing::write_original(folder(), shop());
  ASSERT_TRUE(testing::build_replica_at(folder()));
  EXPECT_EQ(query("SELECT name, n FROM customers WHERE email = 'a@x.org' ORDER BY n"),
            server::answer("2 rows:\nname | n\nname_2 | 1\nname_2 | 4"));
}

TEST_F(BuildReplicaTest, LeavesFreeTextAloneInADatasetNotProtected) {
  FixtureDataset d = shop();
  d.is_protected = false;
  d.tables[0].rows[0][2] = "Alice wrote a long comment about her order from last week";
  testing::write_original(folder(), d);
  auto report = testing::build_replica_at(folder());
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(*report, (ReplicaReport{{}, 6, 0, 0, false}));
  EXPECT_EQ(rows_of(replica(), "customers")[0],
            "name_2|email_1|Alice wrote a long comment about her order from last week|1");
  store::Meta saved = meta();
  EXPECT_TRUE(saved.ready);
  EXPECT_EQ(saved.audit, std::nullopt);
  EXPECT_TRUE(saved.text_columns.empty());
}

TEST_F(BuildReplicaTest, ADatasetWithoutTablesWritesNothing) {
  FixtureDataset d;
  testing::write_original(folder(), d);
  fs::remove(original());
  auto report = testing::build_replica_at(folder());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "the dataset has no tables yet");
  EXPECT_EQ(files(), std::vector<std::string>{"meta.json"});
}

// A column that meta.json names but the table lacks fails the build at its
// first read, with detection's message: its name in double quotes is never
// read as a text to be given a token.
TEST_F(BuildReplicaTest, AnIdentifierColumnTheTableLacksFails) {
  FixtureDataset d;
  d.tables = {{"t", {"a"}, {{"x"}, {"y"}}}};
  d.identifiers = {{"t", "ghost"}};
  testing::write_original(folder(), d);
  auto report = testing::build_replica_at(folder());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "no such column: ghost");
  EXPECT_FALSE(fs::exists(replica()));
  EXPECT_FALSE(fs::exists(vault()));
}

TEST_F(BuildReplicaTest, NoIdentifierColumnsGiveAnEmptyVault) {
  FixtureDataset d = shop();
  d.identifiers.clear();
  testing::write_original(folder(), d);
  auto report = testing::build_replica_at(folder());
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(*report, (ReplicaReport{{0, 7, 0, 0}, 0, 0, 0, false}));
  EXPECT_TRUE(tokens().empty());
  EXPECT_TRUE(colvals().empty());
  EXPECT_EQ(rows_of(replica(), "orders"), rows_of(original(), "orders"));
}

TEST_F(BuildReplicaTest, IntegerAndRealCellsAreTokenizedByTheirText) {
  FixtureDataset d;
  d.tables = {FixtureTable{"accounts", {"Number"}, {}}};
  d.identifiers = {{"accounts", "Number"}};
  testing::write_original(folder(), d);
  run_sql(original(), "INSERT INTO accounts VALUES (12345), (7.5), (NULL), ('12345')");
  auto report = testing::build_replica_at(folder());
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(rows_of(replica(), "accounts"),
            (std::vector<std::string>{"number_1", "number_2", "NULL", "number_1"}));
  EXPECT_EQ(colvals(), (std::vector<std::string>{"number|12345|number_1", "number|7.5|number_2"}));
  EXPECT_EQ(report->tokenized_values, 2u);
}

// Columns that the database orders otherwise than by their bytes are read
// by the query itself (the first on the build's connection, the later ones
// ahead of the pass): their values are numbered in the query's order, not in
// byte order, column by column.
TEST_F(BuildReplicaTest, ColumnsReadByTheQueryAreNumberedInItsOrder) {
  FixtureDataset d;
  d.tables = {FixtureTable{"t", {"a", "b", "c"}, {}}};
  d.identifiers = {{"t", "a"}, {"t", "b"}, {"t", "c"}};
  testing::write_original(folder(), d);
  run_sql(original(),
          "DROP TABLE t; CREATE TABLE t (a TEXT COLLATE NOCASE, b TEXT COLLATE NOCASE, "
          "c TEXT COLLATE NOCASE); INSERT INTO t VALUES ('b', 'Y', 'q'), ('A', 'x', 'P'), "
          "('c', 'z', 'o'), (NULL, 'x', NULL)");
  auto report = testing::build_replica_at(folder());
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(colvals(),
            (std::vector<std::string>{"a|A|a_1", "a|b|a_2", "a|c|a_3", "b|x|b_1", "b|Y|b_2",
                                      "b|z|b_3", "c|o|c_1", "c|P|c_2", "c|q|c_3"}));
  EXPECT_EQ(rows_of(replica(), "t"), (std::vector<std::string>{"a_2|b_2|c_3", "a_1|b_1|c_2",
                                                               "a_3|b_3|c_1", "NULL|b_1|NULL"}));
}

// A temporary table named map must not hide the user's table "Map", nor
// take its columns "orig" and "tok" for its own.
TEST_F(BuildReplicaTest, AUserTableNamedMap) {
  FixtureDataset d;
  d.tables = {
      FixtureTable{"Map", {"name", "orig", "tok"}, {{"Ann", "x1", "t"}, {"Ben", "x2", "u"}}}};
  d.identifiers = {{"Map", "name"}, {"Map", "orig"}};
  testing::write_original(folder(), d);
  auto report = testing::build_replica_at(folder());
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(rows_of(replica(), "Map"),
            (std::vector<std::string>{"name_1|orig_1|t", "name_2|orig_2|u"}));
}

TEST_F(BuildReplicaTest, AColumnListedTwiceIsTakenOnce) {
  FixtureDataset d = shop();
  d.identifiers = {{"customers", "name"}, {"orders", "buyer_email"}, {"customers", "name"}};
  testing::write_original(folder(), d);
  auto report = testing::build_replica_at(folder());
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(rows_of(replica(), "customers")[0], "name_2|a@x.org|short|1");
  EXPECT_EQ(colvals().size(), 6u);
}

TEST_F(BuildReplicaTest, BuildingAgainNumbersAfreshAndClearsLeftovers) {
  testing::write_original(folder(), shop());
  ASSERT_TRUE(testing::build_replica_at(folder()));
  run_sql(original(), "INSERT INTO customers VALUES ('Aaron', NULL, NULL, '5')");
  ASSERT_TRUE(platform::write_file(store::replica_work_path(folder()), "half a copy"));
  for (const char* stale :
       {"vault.sqlite-journal", "replica.sqlite.tmp-journal", "replica.sqlite-journal",
        "replica.sqlite-wal", "replica.sqlite.compact.tmp", "replica.sqlite.compact.tmp-journal"})
    ASSERT_TRUE(platform::write_file(folder() / stale, "stale"));
  auto report = testing::build_replica_at(folder());
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(rows_of(replica(), "customers"),
            (std::vector<std::string>{"name_3|email_1|short|1", "name_4|NULL|ok|2",
                                      "name_1|email_2|NULL|3", "name_3|email_1|x|4",
                                      "name_2|NULL|NULL|5"}));
  EXPECT_EQ(colvals()[1], "name|Aaron|name_2");
  EXPECT_EQ(files(), (std::vector<std::string>{"meta.json", "original.sqlite", "replica.sqlite",
                                               "vault.sqlite"}));
}

// Where a table's identifier columns are rewritten by one UPDATE each, a
// trigger, CHECK, index, generated column, NOT NULL or STRICT type sees the
// table between them. Such tables keep one UPDATE per column in list order
// (here b, then a): each case's outcome is that of the per-column UPDATEs,
// where a single UPDATE of both columns would have ended otherwise.
TEST_F(BuildReplicaTest, TablesWithRulesAreRewrittenOneColumnAtATime) {
  // True only where exactly one of a and b has been replaced by its token.
  const std::string half_done = R"(((a LIKE 'a\_%' ESCAPE '\') <> (b LIKE 'b\_%' ESCAPE '\')))";
  const std::string overflow_when_half_done =
      fmt::format("(CASE WHEN {} THEN abs(-9223372036854775807 - 1) ELSE 0 END)", half_done);
  const std::string text = "('x', 'y'), ('z', 'w')";
  struct Case {
    const char* what;
    std::string schema;  // creates t(a, b, ...)
    std::string values;  // of a and b
    std::string error;   // empty: the build succeeds
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"a trigger fires for each column",
       "CREATE TABLE t (a TEXT, b TEXT); CREATE TABLE log (a TEXT, b TEXT); "
       "CREATE TRIGGER logged AFTER UPDATE ON t BEGIN INSERT INTO log VALUES (NEW.a, NEW.b); END",
       text,
       "",
       {"x|b_2", "z|b_1", "a_1|b_2", "a_2|b_1"}},
      {"a CHECK sees one column replaced",
       "CREATE TABLE t (a TEXT, b TEXT, CHECK (NOT " + half_done + "))",
       text,
       "CHECK constraint failed: NOT " + half_done,
       {}},
      {"an index sees one column replaced",
       "CREATE TABLE t (a TEXT, b TEXT); CREATE INDEX half ON t (" + overflow_when_half_done + ")",
       text,
       "integer overflow",
       {}},
      {"a generated column sees one column replaced",
       "CREATE TABLE t (a TEXT, b TEXT, g INTEGER AS " + overflow_when_half_done + " STORED)",
       text,
       "integer overflow",
       {}},
      // A value that DISTINCT merged with another under NOCASE has no token.
      {"NOT NULL fails first on the first column listed",
       "CREATE TABLE t (a TEXT COLLATE NOCASE NOT NULL, b TEXT COLLATE NOCASE NOT NULL)",
       "('x', 'y'), ('z', 'w'), ('X', 'Y'), ('Z', 'W')",
       "NOT NULL constraint failed: t.b",
       {}},
      {"a STRICT type fails first on the first column listed",
       "CREATE TABLE t (a INTEGER, b INTEGER) STRICT",
       "(1, 2), (3, 4)",
       "cannot store TEXT value in INTEGER column t.b",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    FixtureDataset d;
    d.tables = {FixtureTable{"t", {"a", "b"}, {}}};
    d.identifiers = {{"t", "b"}, {"t", "a"}};
    testing::write_original(folder(), d);
    run_sql(original(), "DROP TABLE t; " + c.schema + "; INSERT INTO t (a, b) VALUES " + c.values);
    auto report = testing::build_replica_at(folder());
    if (!c.error.empty()) {
      EXPECT_FALSE(report);
      if (!report) {
        EXPECT_EQ(report.error().message(), c.error);
      }
    } else {
      EXPECT_TRUE(report) << report.error().joined();
      if (report) {
        EXPECT_EQ(rows_of(replica(), "log"), c.log);
      }
    }
  }
}

// One UPDATE per table where that is allowed, one per column where a trigger
// elsewhere in the database forbids it: on generated tables (values shared
// between columns and tables, duplicates, NULL, integer and real cells, a
// table named in two letter cases, a column listed in two) the replicas'
// rows and the vaults are the same.
TEST_F(BuildReplicaTest, OneUpdatePerTableEndsAsOnePerColumn) {
  const char* pool[] = {"Ann", "ann", "Bo", "7", "x@y.org", "", " Ann "};
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto cell = [&]() -> std::string {
      switch (random() % 6) {
        case 0:
          return "NULL";
        case 1:
          return std::to_string(random() % 9);
        case 2:
          return fmt::format("{}.5", random() % 3);
        default:
          return sql::quote_literal(pool[random() % std::size(pool)]);
      }
    };
    std::string rows;
    for (const char* table : {"p", "q"}) {
      for (int i = 0; i < 40; ++i)
        rows += fmt::format("INSERT INTO {} VALUES ({}, {}, {}, {});", table, cell(), cell(),
                            cell(), cell());
    }
    FixtureDataset d;
    d.tables = {FixtureTable{"p", {"a", "b", "c", "d"}, {}},
                FixtureTable{"q", {"a", "b", "c", "d"}, {}}};
    d.identifiers = {{"p", "b"}, {"q", "a"}, {"P", "d"}, {"q", "c"}, {"p", "a"}};
    if (seed % 2 == 0) d.identifiers.push_back({"q", "A"});
    std::vector<std::vector<std::string>> built;
    for (const char* id : {"per_table", "per_column"}) {
      const fs::path at = dataset(id);
      testing::write_original(at, d);
      run_sql(store::original_path(at), rows);
      if (std::string_view(id) == "per_column")
        run_sql(store::original_path(at),
                "CREATE TABLE other (x); CREATE TRIGGER quiet AFTER "
                "INSERT ON other BEGIN SELECT 1; END");
      auto report = testing::build_replica_at(at);
      ASSERT_TRUE(report) << report.error().joined();
      std::vector<std::string> all = rows_of(store::replica_path(at), "p");
      for (const auto& part : {rows_of(store::replica_path(at), "q"),
                               rows_of(store::vault_path(at), "tokens", "token"),
                               rows_of(store::vault_path(at), "colvals")})
        all.insert(all.end(), part.begin(), part.end());
      built.push_back(all);
      fs::remove_all(at);
    }
    EXPECT_EQ(built[0], built[1]);
  }
}

// The columns after the first are read ahead on connections of their own,
// and free-text columns are looked for beside them; a read that fails there
// is done again on the build's own connection, so that the failure is
// reported as a build reading the columns in turn reports it (the identifier
// columns' first; here column b, no identifier in the second case, is read by
// the free-text discovery).
TEST_F(BuildReplicaTest, AFailingReadOfALaterColumnReportsItsError) {
  struct Case {
    const char* what;
    std::vector<store::Column> identifiers;
    std::string error;
  };
  const Case cases[] = {
      {"bytes that are not UTF-8", {{"t", "a"}, {"t", "c"}, {"t", "b"}}, "text is not valid UTF-8"},
      {"bytes that are not UTF-8 in the first column",
       {{"t", "b"}, {"t", "a"}},
       "text is not valid UTF-8"},
      {"a table that is not there", {{"t", "a"}, {"nope", "a"}, {"t", "c"}}, "no such table: nope"},
      {"bad bytes in a column that is no identifier",
       {{"t", "a"}, {"t", "c"}},
       "text is not valid UTF-8"},
      {"bad bytes before a missing table",
       {{"t", "a"}, {"t", "b"}, {"nope", "a"}},
       "text is not valid UTF-8"},
      {"a missing table before bad bytes",
       {{"t", "c"}, {"nope", "a"}, {"t", "b"}},
       "no such table: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    FixtureDataset d;
    d.tables = {FixtureTable{"t", {"a", "b", "c"}, {{"x", "y", "z"}}}};
    d.identifiers = c.identifiers;
    testing::write_original(folder(), d);
    run_sql(original(), "INSERT INTO t VALUES ('u', CAST(x'41ff' AS TEXT), 'w')");
    auto report = testing::build_replica_at(folder());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().joined(), c.error);
    EXPECT_EQ(files(), (std::vector<std::string>{"meta.json", "original.sqlite"}));
  }
}

// The working copy is rewritten without a journal: a rewrite that fails
// after many of its pages reached the file still leaves the copy the
// original's, as a rolled back transaction would.
TEST_F(BuildReplicaTest, AFailedRewriteLeavesTheWorkingCopyAsTheOriginal) {
  FixtureDataset d;
  d.tables = {FixtureTable{"t", {"name"}, {{"x"}}}};
  d.identifiers = {{"t", "name"}};
  testing::write_original(folder(), d);
  run_sql(original(),
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
          "INSERT INTO t SELECT printf('%s %d', hex(randomblob(100)), i) FROM n; "
          "CREATE TRIGGER late BEFORE UPDATE ON t WHEN old.rowid = 40001 "
          "BEGIN SELECT RAISE(ABORT, 'too late'); END");
  auto report = testing::build_replica_at(folder());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "too late");
  const std::vector<std::string> rows = rows_of(original(), "t");
  ASSERT_EQ(rows.size(), 40001u);
  EXPECT_EQ(rows_of(store::replica_work_path(folder()), "t"), rows);
}

// A failure before the vault is touched keeps the previous build whole; a
// failure after it leaves a dataset that the server refuses.
TEST_F(BuildReplicaTest, FailuresLeaveADatasetConsistentOrRefused) {
  const std::string refused =
      "dataset 'd' is not prepared yet: the user must open Kivo, Data, and press Prepare";
  struct Case {
    const char* what;
    std::function<void()> inject;
    std::string error;
    bool still_served;
  };
  const Case cases[] = {
      {"the UPDATE",
       [&] {
         run_sql(original(),
                 "CREATE TRIGGER no_update BEFORE UPDATE ON customers "
                 "BEGIN SELECT RAISE(ABORT, 'no update here'); END");
       },
       "no update here", true},
      {"the vault write",
       [&] { fs::create_directories(folder() / "vault.sqlite-journal" / "held"); },
       "unable to open database file", false},
      {"the replace",
       [&] {
         fs::remove(replica());
         fs::create_directories(replica() / "held");
       },
       "Is a directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    testing::write_original(folder(), shop());
    ASSERT_TRUE(testing::build_replica_at(folder()));
    run_sql(original(), "INSERT INTO customers VALUES ('Aaron', 'c@x.org', NULL, '5')");
    c.inject();
    auto report = testing::build_replica_at(folder());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), c.error);
    auto opened = server::open_dataset("d");
    if (c.still_served) {
      ASSERT_TRUE(opened);
      // The previous replica and vault still belong together.
      EXPECT_EQ(query("SELECT name FROM customers WHERE email = 'b@x.org'"),
                server::answer("1 rows:\nname\nname_1"));
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message, refused);
    }
  }
}

// A first build writes its vault beside the working copy's last steps, into
// a file of its own that takes the vault's place only once the copy is
// complete: whichever fails, no vault is left, nor the file it was written
// to, and the dataset is not served.
TEST_F(BuildReplicaTest, AFirstBuildThatFailsLeavesNoVault) {
  struct Case {
    const char* what;
    const char* held;  // a folder that cannot be removed, in the way of the step
    std::string error;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"the compacting",
       "replica.sqlite.compact.tmp",
       "unable to open database: " + (folder() / "replica.sqlite.compact.tmp").string(),
       {"meta.json", "original.sqlite", "replica.sqlite.compact.tmp", "replica.sqlite.tmp"}},
      {"the vault write",
       "vault.sqlite.tmp-journal",
       "unable to open database file",
       {"meta.json", "original.sqlite", "replica.sqlite.tmp", "vault.sqlite.tmp-journal"}},
      {"a stale journal",
       "vault.sqlite-journal",
       "Is a directory",
       {"meta.json", "original.sqlite", "replica.sqlite.tmp", "vault.sqlite-journal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    testing::write_original(folder(), shop());
    fs::create_directories(folder() / c.held / "held");
    auto report = testing::build_replica_at(folder());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), c.error);
    EXPECT_EQ(files(), c.files);
    EXPECT_FALSE(meta().ready);
  }
}

}  // namespace
}  // namespace kivo::pseudo
