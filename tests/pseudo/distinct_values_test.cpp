#include "pseudo/distinct_values.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "support/scratch.hpp"

namespace kivo::pseudo {
namespace {

namespace fs = std::filesystem;

class DistinctValuesTest : public ::testing::Test {
 protected:
  fs::path file() const { return folder_.path() / "original.sqlite"; }

  void run(std::string_view sql) {
    auto db = sql::Database::open(file(), sql::kReadWrite | sql::kCreate);
    ASSERT_TRUE(db) << db.error().message();
    auto done = db->exec(sql);
    ASSERT_TRUE(done) << done.error().message();
  }

  // The rows of the identifier pass's own query, read strictly as UTF-8.
  std::vector<std::string> by_query(const store::Column& c) {
    auto db = sql::Database::open(file(), sql::kReadOnly);
    EXPECT_TRUE(db);
    auto rows = db->prepare(distinct_values_query(c));
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> values;
    while (rows->step().value()) values.push_back(rows->column_text_utf8(0).value());
    return values;
  }

  std::optional<std::vector<std::string>> in_parts(const store::Column& c, size_t parts,
                                                   std::stop_token stop = {}) {
    std::vector<sql::Database> connections;
    for (size_t i = 0; i < parts; ++i)
      connections.push_back(sql::Database::open(file(), sql::kReadOnly | sql::kNoMutex).value());
    auto read = read_distinct_in_parts(connections, c, stop);
    if (!read) return std::nullopt;
    std::vector<std::string> values;
    read->each([&](std::string_view value) { values.emplace_back(value); });
    return values;
  }

  kivo::testing::TempFolder folder_;
};

// The fast form against the query on generated columns: texts that share
// more than the bytes a sort key keeps, prefixes of one another, NUL and
// bytes above 0x7F, the empty text, integers and reals, NULLs, duplicates
// spread over the parts, and rowids far apart; in one to five parts.
TEST_F(DistinctValuesTest, GivesTheQueryRowsOnGeneratedColumns) {
  run("CREATE TABLE t(v)");
  std::mt19937 random(11);
  const std::vector<std::string> stems = {"",
                                          "a",
                                          std::string("a\0", 2),
                                          "ab",
                                          "Quenna.Lindqvist.Solberg.Nygaard@",
                                          "Quenna.Lindqvist.Solberg.Nygaard#",
                                          "\xc3\xa9",
                                          "\x7f",
                                          "z"};
  const std::vector<std::string> tails = {"", "a", std::string(1, '\0'), "\xc3\xbf", "Z", "0"};
  auto db = sql::Database::open(file(), sql::kReadWrite).value();
  ASSERT_TRUE(db.exec("BEGIN"));
  auto insert = db.prepare("INSERT INTO t(rowid, v) VALUES (?1, ?2)").value();
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(insert.reset());
    const int64_t rowid = i % 3 == 0 ? static_cast<int64_t>(random()) * 4096 - (int64_t{1} << 43)
                                     : static_cast<int64_t>(i);
    ASSERT_TRUE(insert.bind_int(1, rowid));
    switch (random() % 8) {
      case 0:
        ASSERT_TRUE(insert.bind_null(2));
        break;
      case 1:
        ASSERT_TRUE(insert.bind_int(2, static_cast<int64_t>(random() % 50) - 25));
        break;
      case 2:
        ASSERT_TRUE(insert.bind_double(2, static_cast<double>(random() % 50) / 4));
        break;
      default: {
        std::string text = stems[random() % stems.size()];
        for (size_t n = random() % 3; n > 0; --n) text += tails[random() % tails.size()];
        texts.push_back(text);
        ASSERT_TRUE(insert.bind_text(2, text));
      }
    }
    ASSERT_TRUE(insert.step());
  }
  ASSERT_TRUE(db.exec("COMMIT"));
  const store::Column column{"t", "v"};
  const std::vector<std::string> want = by_query(column);
  // The cases the order must get right are there.
  auto has = [&](auto test) { return std::any_of(want.begin(), want.end(), test); };
  EXPECT_TRUE(has([](const std::string& v) { return v.empty(); }));
  EXPECT_TRUE(has([](const std::string& v) { return v.find('\0') != std::string::npos; }));
  EXPECT_TRUE(has([](const std::string& v) { return v.size() > 30 && v.back() == '\0'; }));
  EXPECT_TRUE(has([](const std::string& v) { return v == "12.25"; }));
  EXPECT_LT(want.size(), texts.size());
  for (size_t parts = 1; parts <= 5; ++parts) {
    SCOPED_TRACE(fmt::format("{} parts", parts));
    EXPECT_EQ(in_parts(column, parts), want);
  }
}

// Where the query does not compare plain bytes, or the fast form cannot read
// what the query reads, it gives nothing and the query decides.
TEST_F(DistinctValuesTest, GivesNothingWhereTheQueryMustDecide) {
  run("CREATE TABLE nocase(v TEXT COLLATE NOCASE); INSERT INTO nocase VALUES ('a'), ('A');"
      "CREATE TABLE rtrim(v COLLATE RTRIM); INSERT INTO rtrim VALUES ('a'), ('a ');"
      "CREATE TABLE bad(v); INSERT INTO bad VALUES ('a'), (CAST(x'41ff' AS TEXT));"
      "CREATE TABLE keyed(v PRIMARY KEY) WITHOUT ROWID; INSERT INTO keyed VALUES ('a');"
      "CREATE TABLE rowids(rowid, _rowid_, oid, v); INSERT INTO rowids VALUES (1, 2, 3, 'a');"
      "CREATE TABLE empty(v);"
      "CREATE TABLE plain(v); INSERT INTO plain VALUES ('b'), ('a');"
      "CREATE VIEW seen AS SELECT v FROM plain;");
  struct Case {
    store::Column column;
    std::vector<std::string> query;  // what the query gives
  };
  const Case cases[] = {
      {{"nocase", "v"}, {"a"}},
      {{"rtrim", "v"}, {"a"}},
      {{"bad", "v"}, {}},  // the query fails on the bytes
      {{"keyed", "v"}, {"a"}},
      {{"rowids", "v"}, {"a"}},
      {{"empty", "v"}, {}},
      // A double-quoted name the table lacks is a string literal to SQL.
      {{"plain", "missing"}, {"missing"}},
      {{"seen", "v"}, {"a", "b"}},
      {{"nothere", "v"}, {}},  // the query fails: no such table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column.table + "." + c.column.column);
    if (c.column.table != "bad" && c.column.table != "nothere") {
      EXPECT_EQ(by_query(c.column), c.query);
    }
    EXPECT_EQ(in_parts(c.column, 1), std::nullopt);
    EXPECT_EQ(in_parts(c.column, 3), std::nullopt);
  }
}

// Names and declarations that the fast form reads as the query does.
TEST_F(DistinctValuesTest, ReadsWhatTheQueryReads) {
  run("CREATE TABLE \"we\"\"ird\"(\"co\"\"l\" COLLATE binary, n INTEGER PRIMARY KEY, "
      "g AS (upper(\"co\"\"l\")), rowid TEXT);"
      "INSERT INTO \"we\"\"ird\" VALUES ('b', 5, 'x'), ('a', 2, 'y'), ('b', 9, NULL),"
      "(x'4142', 12, 'x');"
      "CREATE TABLE bare(v); INSERT INTO bare(rowid, v) VALUES (40, 'q'), (-3, 'r');");
  const store::Column cases[] = {
      {"we\"ird", "co\"l"}, {"WE\"IRD", "CO\"L"}, {"we\"ird", "n"},    {"we\"ird", "g"},
      {"we\"ird", "rowid"}, {"bare", "rowid"},    {"bare", "_rowid_"}, {"bare", "v"},
  };
  for (const store::Column& c : cases) {
    SCOPED_TRACE(c.table + "." + c.column);
    const std::vector<std::string> want = by_query(c);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(in_parts(c, 1), want);
    EXPECT_EQ(in_parts(c, 2), want);
  }
}

TEST_F(DistinctValuesTest, AStoppedReadGivesNothing) {
  run("CREATE TABLE t(v); INSERT INTO t VALUES ('a'), ('b');");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(in_parts({"t", "v"}, 2, stop.get_token()), std::nullopt);
  EXPECT_EQ(in_parts({"t", "v"}, 2), (std::vector<std::string>{"a", "b"}));
}

// In a UTF-16 database the query orders the UTF-16 bytes (U+00FF comes
// before U+1F600 in UTF-8, after it in UTF-16), so the fast form stays out.
TEST_F(DistinctValuesTest, GivesNothingInAUtf16Database) {
  run("PRAGMA encoding = 'UTF-16le'; CREATE TABLE t(v);"
      "INSERT INTO t VALUES ('\xc3\xbf'), ('\xf0\x9f\x98\x80');");
  EXPECT_EQ(by_query({"t", "v"}), (std::vector<std::string>{"\xf0\x9f\x98\x80", "\xc3\xbf"}));
  EXPECT_EQ(in_parts({"t", "v"}, 2), std::nullopt);
}

}  // namespace
}  // namespace kivo::pseudo
