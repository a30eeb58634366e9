/*
 * Exercises the kivo::sql wrapper against real SQLite files made in a temporary folder. The
 * fixture's create opens a file read-write with create and throws if that fails; count reads the
 * first column of a one-row query. The tests follow values through bind, step and the column
 * readers, and cover statement preparation and its errors, transactions, progress handlers and
 * limits, and registered text functions. They also cover the helpers that quote names, list user
 * tables, read column metadata and split or measure rowid ranges. Results are expected-style
 * values whose error carries SQLite's message; step gives true for a row and false when done.
 */
#include "base/sqlite.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "support/scratch.hpp"

namespace kivo::sql {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  // A failed open throws so the test cannot go on without a database; the Database is moved out of
  // the result.
  Database create(const std::string& name) {
    auto db = Database::open(folder_.path() / name, kReadWrite | kCreate);
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(*db);
  }

  // Reads column 0 of the first row as an integer. It is meant for aggregates such as count(*),
  // which always give exactly one row.
  static int64_t count(Database& db, std::string_view sql) {
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement.has_value());
    EXPECT_EQ(statement->step(), true);
    return statement->column_int(0);
  }

  // gtest makes a new fixture, and so a new TempFolder, for each test.
  kivo::testing::TempFolder folder_;
};

TEST_F(SqliteTest, OpenMissingFileFailsWithSqliteMessage) {
  auto db = Database::open(folder_.path() / "missing.sqlite", kReadOnly);
  ASSERT_FALSE(db.has_value());
  // The message is SQLite's own text for a file that cannot be opened.
  EXPECT_EQ(db.error().message(), "unable to open database file");
}

TEST_F(SqliteTest, FileColonIsAPathUnlessUriIsAsked) {
  // As a URI this names a file in the temporary folder; as a path it lies
  // below a folder "file:" that does not exist.
  const fs::path target = folder_.path() / "uri.sqlite";
  const std::string name = "file:" + target.string();
  // Without kUri the name is a path whose folder is missing, so open fails and nothing is created.
  // With kUri the same string opens and creates the file.
  EXPECT_FALSE(Database::open(name, kReadWrite | kCreate).has_value());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(Database::open(name, kReadWrite | kCreate | kUri).has_value());
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(SqliteTest, ValuesRoundTripWithTheirTypes) {
  Database db = create("values.sqlite");
  ASSERT_TRUE(db.exec("CREATE TABLE t(a, b, c); CREATE TABLE u(x)").has_value());
  // Binding keeps the text's length, so the embedded NUL survives, and INT64_MIN stays an integer.
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(insert.has_value());
  const std::string with_nul("a\0b", 3);
  ASSERT_TRUE(insert->bind_text(1, with_nul).has_value());
  ASSERT_TRUE(insert->bind_int(2, INT64_MIN).has_value());
  ASSERT_TRUE(insert->bind_null(3).has_value());
  // An INSERT yields no row, so step gives false once it has run; changes counts the one row
  // written.
  ASSERT_EQ(insert->step(), false);
  EXPECT_EQ(db.changes(), 1);

  // The blob and real literals join the three stored values so all five storage classes are read
  // back.
  auto select = db.prepare("SELECT a, b, c, x'00ff', 1.5 AS r FROM t");
  ASSERT_TRUE(select.has_value());
  ASSERT_EQ(select->step(), true);
  ASSERT_EQ(select->column_count(), 5);
  EXPECT_EQ(select->column_name(4), "r");
  EXPECT_EQ(select->column_type(0), Type::Text);
  EXPECT_EQ(select->column_text(0), with_nul);
  EXPECT_EQ(select->column_text_utf8(0), with_nul);
  EXPECT_EQ(select->column_type(1), Type::Integer);
  EXPECT_EQ(select->column_int(1), INT64_MIN);
  EXPECT_EQ(select->column_type(2), Type::Null);
  // NULL read as UTF-8 text gives an empty string, not an error.
  EXPECT_EQ(select->column_text_utf8(2), "");
  EXPECT_EQ(select->column_type(3), Type::Blob);
  EXPECT_EQ(select->column_blob(3), std::string("\0\xff", 2));
  EXPECT_EQ(select->column_type(4), Type::Float);
  EXPECT_EQ(select->column_double(4), 1.5);
  EXPECT_EQ(select->step(), false);
}

TEST_F(SqliteTest, TextUtf8RefusesInvalidBytes) {
  Database db = create("utf8.sqlite");
  // The cast keeps the blob's bytes as text without checking them. column_text hands them back
  // raw, while column_text_utf8 refuses them and accepts the valid é.
  auto select = db.prepare("SELECT CAST(x'c328' AS TEXT), 'é'");
  ASSERT_TRUE(select.has_value());
  ASSERT_EQ(select->step(), true);
  EXPECT_EQ(select->column_text(0), "\xc3\x28");
  EXPECT_FALSE(select->column_text_utf8(0).has_value());
  EXPECT_EQ(select->column_text_utf8(1), "é");
}

TEST_F(SqliteTest, PrepareReportsTailAndErrors) {
  Database db = create("prepare.sqlite");
  size_t tail = 0;
  // tail is the byte offset where the unparsed text begins. "SELECT 1;" is nine bytes, so tail
  // points at the space before SELECT 2.
  auto first = db.prepare("SELECT 1; SELECT 2", &tail);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(tail, 9u);
  EXPECT_EQ(first->parameter_count(), 0);
  EXPECT_TRUE(first->readonly());

  ASSERT_TRUE(db.exec("CREATE TABLE t(a)").has_value());
  // The prepare error carries the database's current message. error_offset 7 is the length of
  // "SELECT ", where the unknown column nope begins.
  auto broken = db.prepare("SELECT nope FROM t");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), db.message());
  EXPECT_EQ(db.error_offset(), 7);

  auto writing = db.prepare("CREATE TABLE u(a)");
  ASSERT_TRUE(writing.has_value());
  EXPECT_FALSE(writing->readonly());
  auto bound = db.prepare("SELECT ?1, ?2");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->parameter_count(), 2);
}

TEST_F(SqliteTest, TextWithoutStatementFailsAtFirstStep) {
  Database db = create("empty.sqlite");
  // Text holding no statement still prepares, as an empty statement that reads and binds nothing.
  // Stepping it fails with the message SQLite gives when there is no error.
  for (std::string_view sql : {"", "  ", "-- only a comment", "/* c */"}) {
    auto statement = db.prepare(sql);
    ASSERT_TRUE(statement.has_value()) << sql;
    EXPECT_TRUE(statement->empty());
    EXPECT_TRUE(statement->readonly());
    EXPECT_EQ(statement->column_count(), 0);
    EXPECT_EQ(statement->parameter_count(), 0);
    auto row = statement->step();
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().message(), "not an error");
  }
}

TEST_F(SqliteTest, ExecStopsAtFirstFailure) {
  Database db = create("exec.sqlite");
  // exec runs statements in order and stops at the missing table. The first INSERT already ran
  // outside any transaction, so one row stays, and the last INSERT never runs.
  auto done = db.exec(
      "CREATE TABLE t(a); INSERT INTO t VALUES (1); INSERT INTO nope VALUES (2); INSERT INTO t "
      "VALUES (3)");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), db.message());
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteTest, DroppedTransactionRollsBack) {
  Database db = create("tx.sqlite");
  ASSERT_TRUE(db.exec("CREATE TABLE t(a)").has_value());
  {
    // A Transaction left without commit rolls back when it goes out of scope, so this insert is
    // gone afterwards.
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)").has_value());
  }
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 0);
  {
    // begin takes an optional mode, here IMMEDIATE.
    auto tx = Transaction::begin(db, "IMMEDIATE");
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)").has_value());
    // Moving hands the open transaction on. Committing the moved one keeps the row, and the end of
    // the moved-from object must not roll it back, as the count of 1 shows.
    Transaction moved = std::move(*tx);
    ASSERT_TRUE(moved.commit().has_value());
  }
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteTest, ProgressHandlerInterrupts) {
  Database db = create("progress.sqlite");
  int calls = 0;
  // The recursive query has no bound, so only the handler can end it. SQLite calls the handler
  // about every 100 virtual machine steps; it returns true on the third call, and that interrupts
  // the step.
  db.set_progress_handler(100, [&calls] { return ++calls >= 3; });
  auto statement = db.prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  ASSERT_TRUE(statement.has_value());
  auto row = statement->step();
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().message(), "interrupted");
  EXPECT_EQ(calls, 3);
}

TEST_F(SqliteTest, SetLimitReturnsPreviousValue) {
  Database db = create("limit.sqlite");
  // set_limit returns the value before the change. The first call gives the default, above zero,
  // and sets 0; a negative value only reads the limit back, giving that 0.
  EXPECT_GT(db.set_limit(kLimitAttached, 0), 0);
  EXPECT_EQ(db.set_limit(kLimitAttached, -1), 0);
}

TEST_F(SqliteTest, ValuesBindAndReadBackWithTheirStorageClass) {
  Database db = create("values2.sqlite");
  ASSERT_TRUE(db.exec("CREATE TABLE t(v)").has_value());
  // Each SqlValue alternative goes in through bind and must come back equal through column_value,
  // with typeof naming its storage class. -0.0 and 1e300 stay real, and the string with a NUL and
  // the empty string stay text.
  const SqlValue values[] = {
      std::monostate{},
      INT64_MIN,
      -0.0,
      1e300,
      std::string("a\0b", 3),
      std::string(),
      Blob{std::string("\0\xff", 2)},
      Blob{},  // an empty blob stays a blob, not NULL
  };
  // One INSERT statement is reused: reset after each step lets it run again with the next binding.
  auto insert = db.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert.has_value());
  for (const SqlValue& value : values) {
    ASSERT_TRUE(insert->bind(1, value).has_value());
    ASSERT_EQ(insert->step(), false);
    ASSERT_TRUE(insert->reset().has_value());
  }
  auto select = db.prepare("SELECT v, typeof(v) FROM t ORDER BY rowid");
  ASSERT_TRUE(select.has_value());
  const std::string_view classes[] = {"null", "integer", "real", "real",
                                      "text", "text",    "blob", "blob"};
  for (size_t i = 0; i < std::size(values); ++i) {
    ASSERT_EQ(select->step(), true);
    EXPECT_EQ(select->column_value(0), values[i]) << i;
    EXPECT_EQ(select->column_text(1), classes[i]) << i;
  }
  EXPECT_EQ(select->step(), false);
}

TEST_F(SqliteTest, ValueOfTextThatIsNotUtf8IsAnError) {
  Database db = create("value-utf8.sqlite");
  auto select = db.prepare("SELECT CAST(x'c328' AS TEXT)");
  ASSERT_TRUE(select.has_value());
  ASSERT_EQ(select->step(), true);
  // column_value checks text and reports bytes that are not UTF-8 as an error instead of returning
  // them.
  auto value = select->column_value(0);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "text is not valid UTF-8");
}

TEST_F(SqliteTest, TextViewReadsEachRowWithoutCopy) {
  Database db = create("view.sqlite");
  ASSERT_TRUE(db.exec("CREATE TABLE t(v); INSERT INTO t VALUES ('ab'), (NULL), (12), (x'0041')")
                  .has_value());
  // column_text_view reads NULL as an empty view, the integer 12 as "12", and the blob's two bytes
  // as they are.
  auto select = db.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(select.has_value());
  for (std::string_view want : {std::string_view("ab"), std::string_view(), std::string_view("12"),
                                std::string_view("\0A", 2)}) {
    ASSERT_EQ(select->step(), true);
    EXPECT_EQ(select->column_text_view(0), want);
  }
}

// The first cell of each row as text, in row order, until the first
// failure, which is the error returned (rows before it were handed over).
TEST_F(SqliteTest, EachTextHandsFirstCellsUntilTheFirstFailure) {
  Database db = create("texts.sqlite");
  ASSERT_TRUE(db.exec("CREATE TABLE t(v, w); INSERT INTO t VALUES ('ab', 1), (12, 2), (NULL, 3), "
                      "(CAST(x'41ff' AS TEXT), 4), ('z', 5)")
                  .has_value());
  struct Case {
    const char* select;
    std::vector<std::string> taken;
    std::string error;  // empty: none
  };
  // The first case skips the invalid row and ignores the second column. The third case meets that
  // row fourth, after three cells were handed over (NULL as empty). The fourth fails at prepare,
  // before any row.
  const Case cases[] = {
      {"SELECT v, 'x' FROM t WHERE w <> 4 ORDER BY w", {"ab", "12", "", "z"}, ""},
      {"SELECT v FROM t WHERE 0", {}, ""},
      {"SELECT v FROM t ORDER BY w", {"ab", "12", ""}, "text is not valid UTF-8"},
      {"SELECT v FROM nope", {}, "no such table: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select);
    std::vector<std::string> taken;
    auto read = each_text(db, c.select, [&](std::string_view text) { taken.emplace_back(text); });
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(read ? "" : read.error().message(), c.error);
    // read_texts collects the same cells into a vector, and only a success is compared as a list.
    auto listed = read_texts(db, c.select);
    if (c.error.empty()) {
      EXPECT_EQ(listed, c.taken);
    } else {
      EXPECT_EQ(listed ? "" : listed.error().message(), c.error);
    }
  }
  // The callback asks to stop after the first row, so each_text ends with the error "stopped"
  // after handing over only "ab".
  std::stop_source stop;
  std::vector<std::string> taken;
  auto stopped = each_text(
      db, "SELECT v FROM t ORDER BY w",
      [&](std::string_view text) {
        taken.emplace_back(text);
        stop.request_stop();
      },
      stop.get_token());
  EXPECT_EQ(taken, std::vector<std::string>{"ab"});
  EXPECT_EQ(stopped ? "" : stopped.error().message(), "stopped");
}

// The function sees every non-NULL argument as text (bytes kept, NUL
// included); its "nothing" is NULL; a schema's trigger cannot call it.
TEST_F(SqliteTest, TextFunctionMapsArgumentsAndStaysOutOfTheSchema) {
  Database db = create("function.sqlite");
  int calls = 0;
  auto defined = db.define_text_function("swap", [&calls](std::string_view v) {
    ++calls;
    // Maps the text holding a NUL to "nul", 7 (passed as its text) to "seven", "x" to no value,
    // and anything else to itself.
    return v == std::string_view("a\0b", 3) ? std::optional<std::string_view>("nul")
           : v == "7"                       ? std::optional<std::string_view>("seven")
           : v == "x"                       ? std::nullopt
                                            : std::optional<std::string_view>(v);
  });
  ASSERT_TRUE(defined.has_value());
  auto select = db.prepare(
      "SELECT swap(CAST(x'610062' AS TEXT)), swap(7), swap('x'), swap(NULL), swap('keep'), "
      "typeof(swap('x'))");
  ASSERT_TRUE(select.has_value());
  ASSERT_EQ(select->step(), true);
  EXPECT_EQ(select->column_text(0), "nul");
  EXPECT_EQ(select->column_text(1), "seven");
  EXPECT_EQ(select->column_type(2), Type::Null);
  EXPECT_EQ(select->column_type(3), Type::Null);
  EXPECT_EQ(select->column_text(4), "keep");
  EXPECT_EQ(select->column_text(5), "null");
  // There are five calls, not six. swap(NULL) gives NULL without calling the function, while
  // typeof(swap('x')) calls it once more and names the resulting NULL.
  EXPECT_EQ(calls, 5);

  // Creating the trigger succeeds; only running it from the INSERT fails, with SQLite's unsafe-use
  // message, and the insert fails with it.
  ASSERT_TRUE(db.exec("CREATE TABLE t(a); CREATE TRIGGER t_in AFTER INSERT ON t "
                      "BEGIN UPDATE t SET a = swap(a); END")
                  .has_value());
  auto inserted = db.exec("INSERT INTO t VALUES ('7')");
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().message(), "unsafe use of swap()");
}

TEST(SqlQuoting, DoublesInnerQuotes) {
  struct Case {
    std::string text;
    std::string identifier;
    std::string literal;
  };
  // quote_identifier wraps in double quotes and doubles only double quotes. quote_literal wraps in
  // single quotes and doubles only single quotes, so '' becomes six quote characters. Text that
  // looks like SQL is left as it is.
  const Case cases[] = {
      {"t", "\"t\"", "'t'"},
      {"", "\"\"", "''"},
      {"a\"b", "\"a\"\"b\"", "'a\"b'"},
      {"\"", "\"\"\"\"", "'\"'"},
      {"it's", "\"it's\"", "'it''s'"},
      {"''", "\"''\"", "''''''"},
      {" Mixed Case; -- x", "\" Mixed Case; -- x\"", "' Mixed Case; -- x'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_identifier(c.text), c.identifier);
    EXPECT_EQ(quote_literal(c.text), c.literal);
  }
}

TEST_F(SqliteTest, UserTablesLeaveOutOnlySqlitesOwn) {
  Database db = create("tables.sqlite");
  // list_user_tables leaves out the view, the index and the sqlite_sequence table that
  // AUTOINCREMENT adds. Names that only start with sqlite in another case, or that equal sqlite,
  // stay user tables; b comes first with its CREATE text.
  ASSERT_TRUE(db.exec("CREATE TABLE b(x); CREATE TABLE SQLiteExport(y); CREATE TABLE \"sqlite\"(z);"
                      "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT); CREATE VIEW v AS "
                      "SELECT 1; CREATE INDEX i ON b(x)")
                  .has_value());
  auto tables = list_user_tables(db);
  ASSERT_TRUE(tables.has_value()) << tables.error().message();
  std::vector<std::string> names;
  for (const TableEntry& t : *tables) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "SQLiteExport", "sqlite", "a"}));
  EXPECT_EQ(tables->front().sql, "CREATE TABLE b(x)");
}

TEST_F(SqliteTest, UserTablesOfAnAttachedDatabase) {
  Database other = create("other.sqlite");
  ASSERT_TRUE(other.exec("CREATE TABLE c(x); CREATE TABLE d(id INTEGER PRIMARY KEY AUTOINCREMENT)")
                  .has_value());
  Database db = create("main.sqlite");
  ASSERT_TRUE(db.exec("CREATE TABLE m(x)").has_value());
  // The schema name holds quotes, so ATTACH writes it as an identifier with doubled quotes, while
  // list_user_tables takes the raw name.
  auto attach = db.prepare("ATTACH DATABASE ?1 AS \"the \"\"other\"\"\"");
  ASSERT_TRUE(attach.has_value());
  ASSERT_TRUE(attach->bind_text(1, (folder_.path() / "other.sqlite").string()).has_value());
  ASSERT_TRUE(attach->step().has_value());

  auto tables = list_user_tables(db, "the \"other\"");
  ASSERT_TRUE(tables.has_value()) << tables.error().message();
  std::vector<std::string> names;
  for (const TableEntry& t : *tables) names.push_back(t.name);
  // The attached file gives c and d without its sqlite_sequence, and main still gives only m.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "d"}));
  auto own = list_user_tables(db);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->size(), 1u);
}

TEST_F(SqliteTest, ColumnMetadataGivesTheDeclaration) {
  Database db = create("metadata.sqlite");
  ASSERT_TRUE(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, plain, "
                      "name TEXT NOT NULL COLLATE NoCase, low VARCHAR(5) COLLATE binary);"
                      "CREATE VIEW v AS SELECT name FROM t")
                  .has_value());
  struct Case {
    std::string table, column;
    std::optional<ColumnMetadata> want;  // nothing: an error
    std::string error;
  };
  // Fields run declared type, collation, NOT NULL, primary key, autoincrement, as the id case
  // shows. Names match in any case, and the collation comes back as declared, BINARY by default. A
  // view is no table here, and a table name with a NUL gets the message without its table.column
  // suffix.
  const Case cases[] = {
      {"t", "id", ColumnMetadata{"INTEGER", "BINARY", false, true, true}, ""},
      {"t", "plain", ColumnMetadata{"", "BINARY", false, false, false}, ""},
      {"T", "NAME", ColumnMetadata{"TEXT", "NoCase", true, false, false}, ""},
      {"t", "low", ColumnMetadata{"VARCHAR(5)", "binary", false, false, false}, ""},
      {"t", "missing", std::nullopt, "no such table column: t.missing"},
      {"v", "name", std::nullopt, "no such table column: v.name"},
      {"nowhere", "name", std::nullopt, "no such table column: nowhere.name"},
      {std::string("t\0x", 3), "name", std::nullopt, "no such table column"},
  };
  for (const Case& c : cases) {
    auto got = db.column_metadata(c.table, c.column);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.table << "." << c.column << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.table << "." << c.column;
    } else {
      ASSERT_FALSE(got.has_value()) << c.table << "." << c.column;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Only a table's column under collation BINARY in a UTF-8 database compares
// its texts as their bytes.
TEST_F(SqliteTest, ComparesTextsAsBytesOnlyUnderBinaryInUtf8) {
  Database db = create("bytes.sqlite");
  ASSERT_TRUE(db.exec("CREATE TABLE t(plain, name TEXT COLLATE NOCASE, low COLLATE binary);"
                      "CREATE VIEW v AS SELECT plain FROM t")
                  .has_value());
  Database utf16 = create("bytes16.sqlite");
  ASSERT_TRUE(utf16.exec("PRAGMA encoding = 'UTF-16le'; CREATE TABLE t(plain)").has_value());
  struct Case {
    Database* db;
    std::string table, column;
    bool want;
  };
  const Case cases[] = {
      {&db, "t", "plain", true},  {&db, "T", "LOW", true},      {&db, "t", "name", false},
      {&db, "v", "plain", false}, {&db, "t", "missing", false}, {&utf16, "t", "plain", false},
  };
  for (const Case& c : cases) {
    auto got = c.db->compares_texts_as_bytes(c.table, c.column);
    ASSERT_TRUE(got.has_value()) << c.table << "." << c.column;
    EXPECT_EQ(*got, c.want) << c.table << "." << c.column;
  }
}

// Ranges that cover the rowids exactly once, in order, none empty, sizes
// within one of each other; also at the ends of the 64-bit range.
TEST(SplitRowids, CoverEveryRowidOnceInEvenRanges) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t low, high;
    size_t parts;
  };
  const Case cases[] = {
      {1, 1, 1},           {1, 4, 4},       {1, 5, 4},       {1, 7, 4},
      {1, 8, 4},           {-3, 65532, 4},  {0, 9, 3},       {kMax - 3, kMax, 4},
      {kMin, kMin + 4, 4}, {kMin, kMax, 4}, {kMin, kMax, 3}, {-1, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}..{} in {}", c.low, c.high, c.parts));
    // The ranges must cover low to high with exactly parts entries, each one starting right after
    // the one before.
    const std::vector<RowidRange> ranges = split_rowids({c.low, c.high}, c.parts);
    ASSERT_EQ(ranges.size(), c.parts);
    EXPECT_EQ(ranges.front().first, c.low);
    EXPECT_EQ(ranges.back().last, c.high);
    uint64_t smallest = UINT64_MAX, largest = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      ASSERT_LE(ranges[i].first, ranges[i].last);
      if (i > 0) {
        EXPECT_EQ(ranges[i].first - 1, ranges[i - 1].last);
      }
      // Sizes are taken in unsigned arithmetic. For kMin..kMax the difference does not fit in
      // int64_t, but wrapping unsigned subtraction gives the exact count less one.
      const uint64_t size_less_one =
          static_cast<uint64_t>(ranges[i].last) - static_cast<uint64_t>(ranges[i].first);
      smallest = std::min(smallest, size_less_one);
      largest = std::max(largest, size_less_one);
    }
    EXPECT_LE(largest - smallest, 1u);
  }
  // 10 rowids in 3 parts give 3, 3 and 4, with the extra rowid going to the last range.
  EXPECT_EQ(split_rowids({1, 10}, 3), (std::vector<RowidRange>{{1, 3}, {4, 6}, {7, 10}}));
}

// The rowid's name that reads the rowid, and its ends; nothing where rows
// cannot be read by rowid. A generated column is a column too: under its
// name SQL reads the column, not the rowid.
TEST_F(SqliteTest, RowidSpanNamesTheRowidAndItsEnds) {
  Database db = create("span.sqlite");
  ASSERT_TRUE(db.exec("CREATE TABLE plain(a); INSERT INTO plain(rowid, a) VALUES (-5, 1), (9, 2);"
                      "CREATE TABLE named(rowid, a); INSERT INTO named VALUES (7, 1), (7, 2);"
                      "CREATE TABLE generated(a, rowid AS (1)); INSERT INTO generated(a) VALUES "
                      "(1), (2), (3);"
                      "CREATE TABLE \"all\"(\"ROWID\", _rowid_, \"Oid\"); INSERT INTO \"all\" "
                      "VALUES (1, 2, 3);"
                      "CREATE TABLE empty(a);"
                      "CREATE TABLE keyed(k PRIMARY KEY, a) WITHOUT ROWID; INSERT INTO keyed "
                      "VALUES (1, 2);"
                      "CREATE VIEW seen AS SELECT a FROM plain;")
                  .has_value());
  struct Case {
    const char* table;
    std::optional<RowidSpan> want;
  };
  // plain reads rowid from its least to its greatest rowid, -5..9, and also under another case.
  // named has a column called rowid, so _rowid_ names the real one, 1..2; the same holds for
  // generated. all uses up every alias, empty has no rows, and keyed has no rowid. A view and a
  // missing table also give nothing, not an error.
  const Case cases[] = {
      {"plain", RowidSpan{"rowid", {-5, 9}}},
      {"PLAIN", RowidSpan{"rowid", {-5, 9}}},
      {"named", RowidSpan{"_rowid_", {1, 2}}},
      {"generated", RowidSpan{"_rowid_", {1, 3}}},
      {"all", std::nullopt},
      {"empty", std::nullopt},
      {"keyed", std::nullopt},
      {"seen", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    auto span = rowid_span(db, c.table);
    // The outer result reports a failure and the inner optional reports absence; none of these
    // cases may fail.
    ASSERT_TRUE(span.has_value()) << span.error().message();
    ASSERT_EQ(span->has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ((*span)->rowid, c.want->rowid);
    EXPECT_EQ((*span)->rows, c.want->rows);
  }
}

}  // namespace
}  // namespace kivo::sql
