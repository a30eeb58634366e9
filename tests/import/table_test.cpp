/*
 * Tests turning rows of text into an SQLite table. It covers column names drawn from a header, a
 * column type chosen from every value, and identifier detection that decides whether a first
 * record is a header or data. It also covers write_table with its limits and rollback, and
 * unique_table_name against existing tables. TableTest opens a fresh database before each test and
 * reads results back through rows_of, which renders each row as one string carrying both type and
 * value. Every failing write is checked to leave sqlite_master empty.
 */
#include "import/table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "support/scratch.hpp"

namespace kivo::import {
namespace {

using testing::TempFolder;

// Builds TextRows cell by cell and ends each inner vector as a row, so rows may differ in length.
TextRows make_rows(const std::vector<std::vector<std::string>>& rows) {
  TextRows out;
  for (const auto& row : rows) {
    for (const std::string& cell : row) out.add_cell(cell);
    out.end_row();
  }
  return out;
}

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens a new database file in the test's temporary folder, so each test starts with an empty
    // schema.
    auto opened = sql::Database::open(folder_.path() / "original.sqlite",
                                      sql::kReadWrite | sql::kCreate | sql::kNoMutex);
    ASSERT_TRUE(opened) << opened.error().describe();
    // db_ is optional because a Database comes only from open, which can fail.
    db_.emplace(std::move(*opened));
  }

  // Each row of a query as text: NULL as "NULL", REAL as "r:" + %.17g,
  // INTEGER as "i:" + digits, TEXT as it stands.
  std::vector<std::string> rows_of(const std::string& sql) {
    std::vector<std::string> out;
    auto st = db_->prepare(sql);
    EXPECT_TRUE(st) << st.error().describe();
    if (!st) return out;
    // A failed step ends the loop through the outer test; a false value means there are no more
    // rows.
    while (auto row = st->step()) {
      if (!*row) break;
      std::string line;
      for (int i = 0; i < st->column_count(); ++i) {
        if (i > 0) line += "|";
        switch (st->column_type(i)) {
          case sql::Type::Null:
            line += "NULL";
            break;
          case sql::Type::Integer:
            line += "i:" + std::to_string(st->column_int(i));
            break;
          case sql::Type::Float: {
            double d = st->column_double(i);
            // Infinities get fixed spellings. Other reals use %.17g, which gives enough digits to
            // tell any two doubles apart.
            line += std::isinf(d) ? (d > 0 ? "r:inf" : "r:-inf") : "r:" + fmt_double(d);
            break;
          }
          default:
            // TEXT, and any other type, is read as text.
            line += st->column_text(i);
        }
      }
      out.push_back(line);
    }
    return out;
  }

  static std::string fmt_double(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
  }

  TempFolder folder_;
  std::optional<sql::Database> db_;
};

// Names are trimmed of Unicode blanks, and a blank name becomes column_N with N its 1-based
// position. A clash, compared with ASCII letters folded, adds _2, _3 and so on. For Name, name,
// NAME: the third tries NAME_2, which clashes with name_2, so it becomes NAME_3.
TEST(ColumnNamesTest, TrimsNumbersBlanksAndSeparatesClashes) {
  struct Case {
    std::vector<std::string> header, want;
  };
  const Case cases[] = {
      {{" id ", "\xc2\xa0name\t"}, {"id", "name"}},
      {{"a", "b", " ", "column_3"}, {"a", "b", "column_3", "column_3_2"}},
      {{"Name", "name", "NAME"}, {"Name", "name_2", "NAME_3"}},
      {{"a", "a_2", "a"}, {"a", "a_2", "a_3"}},
      // Only ASCII letters are folded.
      {{"\xc3\x9c"
        "ber",
        "\xc3\xbc"
        "ber"},
       {"\xc3\x9c"
        "ber",
        "\xc3\xbc"
        "ber"}},
      {{"", ""}, {"column_1", "column_2"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(column_names(c.header), c.want) << ::testing::PrintToString(c.header);
  }
}

// The naming rule as it reads, one earlier name at a time.
std::vector<std::string> plain_column_names(const std::vector<std::string>& header) {
  auto lowered = [](std::string text) {
    for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
  };
  std::vector<std::string> names;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string name(unicode::trim(header[i]));
    if (name.empty()) name = "column_" + std::to_string(i + 1);
    std::string candidate = name;
    for (int counter = 2;; ++counter) {
      bool clash = false;
      for (const std::string& earlier : names) clash |= lowered(earlier) == lowered(candidate);
      if (!clash) break;
      candidate = name + "_" + std::to_string(counter);
    }
    names.push_back(candidate);
  }
  return names;
}

// Headers drawn from names that clash with each other's suffixed forms, in
// both letter cases, against the rule as it reads.
TEST(ColumnNamesTest, SameAsThePlainRuleOnGeneratedHeaders) {
  // The words include suffixed forms such as a_2 and A_3, so a generated suffix can collide with a
  // literal name.
  const std::vector<std::string> words = {"a",   "A", "a_2", "A_3",      "a_2_2",    "b",
                                          "B_2", "",  " ",   "column_2", "Column_4", "a_10"};
  // A fixed seed makes every run draw the same headers.
  std::mt19937 random(31);
  size_t suffixed = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> header(random() % 16);
    for (std::string& entry : header) entry = words[random() % words.size()];
    const std::vector<std::string> want = plain_column_names(header);
    ASSERT_EQ(column_names(header), want) << ::testing::PrintToString(header);
    // Counts entries whose name differs from the trimmed header, whether suffixed or filled in as
    // column_N.
    for (size_t i = 0; i < header.size(); ++i) suffixed += want[i] != unicode::trim(header[i]);
  }
  EXPECT_GT(suffixed, 5000u);  // the clashes were really there
}

// A header of thousands of one name is named (and quickly: the naming used
// to compare each candidate with every earlier name).
TEST(ColumnNamesTest, ManyEqualNamesCountUp) {
  // Each repeat takes the next counter after the previous one, so the last of 20000 gets n_20000.
  const std::vector<std::string> names = column_names(std::vector<std::string>(20000, "n"));
  ASSERT_EQ(names.size(), 20000u);
  EXPECT_EQ(names[0], "n");
  EXPECT_EQ(names[1], "n_2");
  EXPECT_EQ(names.back(), "n_20000");
}

// Every non-blank value must fit for INTEGER or REAL; a column of only blanks, or with no values,
// is TEXT.
TEST(ColumnTypeTest, DecidedByEveryValue) {
  struct Case {
    std::vector<std::string> values;
    ColumnType want;
  };
  // An unsigned leading zero makes the value TEXT unless it is 0 itself or a lone 0 followed by a
  // decimal point, so 007 and 00 are TEXT while -007 and 0.5 are not. Integers past int64 become
  // REAL, comma decimals stay TEXT, and inf and NaN count as REAL.
  const Case cases[] = {
      {{"1", "2", "3"}, ColumnType::Integer},
      {{"1", "2.5"}, ColumnType::Real},
      {{"1", "x"}, ColumnType::Text},
      {{"", " ", "\t"}, ColumnType::Text},
      {{}, ColumnType::Text},
      {{"007", "42"}, ColumnType::Text},
      {{"42", "00"}, ColumnType::Text},
      {{"0x1F"}, ColumnType::Text},
      {{"0e5"}, ColumnType::Text},
      {{"01.5"}, ColumnType::Text},
      {{"0.5", "1"}, ColumnType::Real},
      {{"0", "10"}, ColumnType::Integer},
      {{"-007", "5", "+007"}, ColumnType::Integer},
      {{"+5", " 6 ", ""}, ColumnType::Integer},
      {{".5", "5."}, ColumnType::Real},
      {{"1e"}, ColumnType::Text},
      {{"inf", "NaN", "1e3"}, ColumnType::Real},
      {{"9223372036854775807"}, ColumnType::Integer},
      {{"9223372036854775808"}, ColumnType::Real},
      {{"1e400", "-1e400", "1e-400"}, ColumnType::Real},
      {{"1", "2,5"}, ColumnType::Text},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> rows;
    // Each value goes in column 1 behind a key column, so column_type is asked about one column
    // among several.
    for (const std::string& v : c.values) rows.push_back({"k", v});
    EXPECT_EQ(column_type(make_rows(rows), 1), c.want) << ::testing::PrintToString(c.values);
  }
}

TEST_F(TableTest, WritesTypedColumnsAndValues) {
  TextRows rows = make_rows({
      {"1", "007", " 2.5 ", "x", "-007", "nan", "1e400", ""},
      {"2", "42", "1", " padded  ", "5", "inf", "-1e400", " "},
      {"3"},  // missing cells are NULL
      {"9223372036854775807", "", "1e-400", "", "+5", "-1e-400", "1e3", "", "surplus"},
  });
  auto name = write_table(*db_, "people",
                          {"id", "code", "score", "note", "n", "special", "huge", "blank"}, rows);
  ASSERT_TRUE(name) << name.error().describe();
  EXPECT_EQ(*name, "people");
  EXPECT_EQ(rows_of("SELECT sql FROM sqlite_master WHERE name = 'people'"),
            std::vector<std::string>{
                "CREATE TABLE \"people\" (\"id\" INTEGER, \"code\" TEXT, \"score\" REAL, "
                "\"note\" TEXT, \"n\" INTEGER, \"special\" REAL, \"huge\" REAL, \"blank\" TEXT)"});
  // Values are trimmed, and a blank is NULL. A signed integer is stored as its number, so -007
  // becomes -7, and nan becomes NULL. Overflow is kept as an infinity and underflow becomes 0.
  // Short rows are filled with NULL, and cells past the header are dropped.
  EXPECT_EQ(rows_of("SELECT * FROM people ORDER BY rowid"),
            (std::vector<std::string>{
                "i:1|007|r:2.5|x|i:-7|NULL|r:inf|NULL",
                "i:2|42|r:1|padded|i:5|r:inf|r:-inf|NULL",
                "i:3|NULL|NULL|NULL|NULL|NULL|NULL|NULL",
                "i:9223372036854775807|NULL|r:0|NULL|i:5|r:0|r:1000|NULL",
            }));
}

// A record holds identifiers if any trimmed value is shaped like an email address, an IBAN, a card
// number or a phone number. Headers, dates, year ranges, short numbers and decimals do not count.
TEST(HoldsIdentifierValueTest, IdentifiersInAFirstRecord) {
  struct Case {
    std::vector<std::string> record;
    bool want;
  };
  const Case cases[] = {
      {{"1", "ana", " ana@example.org "}, true},
      {{"x", "DE89 3704 0044 0532 0130 00"}, true},
      {{"4111-1111-1111-1111"}, true},
      {{"+49 30 1234567"}, true},
      {{"(555) 123-4567"}, true},
      {{"0301234567"}, true},
      {{"id", "name", "email", "phone", "iban"}, false},
      {{"01.01.2024", "2023-2024", "555-1234", "12.345678"}, false},
      {{"4111111111111112"}, false},  // fails Luhn; too long for a phone
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holds_identifier_value(c.record), c.want) << ::testing::PrintToString(c.record);
  }
}

// A first record holding an address is taken as data: the columns get column_N names and the
// record becomes row 1. The widest row sets the column count, four here.
TEST_F(TableTest, FirstRecordWithAnAddressIsARow) {
  TextRows rows = make_rows({{"2", "bo", "bo@example.net"}, {"3", "cy", "cy@example.com", "x"}});
  auto name = write_table(*db_, "noheader", {"1", "ana", "ana@example.org"}, rows);
  ASSERT_TRUE(name) << name.error().describe();
  EXPECT_EQ(rows_of("SELECT sql FROM sqlite_master"),
            std::vector<std::string>{"CREATE TABLE \"noheader\" (\"column_1\" INTEGER, "
                                     "\"column_2\" TEXT, \"column_3\" TEXT, \"column_4\" TEXT)"});
  EXPECT_EQ(rows_of("SELECT * FROM noheader ORDER BY rowid"),
            (std::vector<std::string>{"i:1|ana|ana@example.org|NULL", "i:2|bo|bo@example.net|NULL",
                                      "i:3|cy|cy@example.com|x"}));
}

// With no rows, every column falls back to TEXT, as in column_type's empty case.
TEST_F(TableTest, HeaderOnlyGivesTextColumnsAndNoRows) {
  auto name = write_table(*db_, "empty", {"a", "b"}, TextRows{});
  ASSERT_TRUE(name) << name.error().describe();
  EXPECT_EQ(rows_of("SELECT sql FROM sqlite_master"),
            std::vector<std::string>{"CREATE TABLE \"empty\" (\"a\" TEXT, \"b\" TEXT)"});
  EXPECT_EQ(rows_of("SELECT COUNT(*) FROM empty"), std::vector<std::string>{"i:0"});
}

TEST_F(TableTest, NoColumnsIsTheEngineErrorAndLeavesNothing) {
  auto name = write_table(*db_, "t", {}, make_rows({{"1"}}));
  ASSERT_FALSE(name);
  // The engine's own syntax error is returned as it stands.
  EXPECT_EQ(name.error().message(), "near \")\": syntax error");
  EXPECT_EQ(rows_of("SELECT COUNT(*) FROM sqlite_master"), std::vector<std::string>{"i:0"});
}

TEST_F(TableTest, HeaderWiderThanTheColumnLimitIsRefusedAndLeavesNothing) {
  // Room for the schema table's own five columns.
  const int old = db_->set_limit(sql::kLimitColumn, 6);
  // Seven columns pass the limit of six, so write_table refuses before creating anything and names
  // both counts; six fit.
  auto name = write_table(*db_, "t", std::vector<std::string>(7, "a"), make_rows({{"1"}}));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(),
            "too many columns: the header has 7, a table may have at most 6");
  EXPECT_EQ(rows_of("SELECT COUNT(*) FROM sqlite_master"), std::vector<std::string>{"i:0"});
  auto fits = write_table(*db_, "t", std::vector<std::string>(6, "a"), make_rows({{"1"}}));
  ASSERT_TRUE(fits) << fits.error().describe();
  // set_limit returned the previous value, which is restored here.
  db_->set_limit(sql::kLimitColumn, old);
}

// What no table can take is refused with the file, row and column named;
// nothing is left behind. The length limit stands in for the server's
// 256 MiB, which a value past it could not be read back through.
TEST_F(TableTest, HeadersAndValuesNoTableCanTakeAreRefusedByPlace) {
  const int old = db_->set_limit(sql::kLimitLength, 1000);
  struct Case {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::string want;
  };
  // The first case stops at the header's NUL before any row is read. Rows are counted from 1 after
  // the header, so the second data row is row 2.
  const Case cases[] = {
      {{"a", std::string("n\0a", 3)},
       {{"1", "2"}},
       "in.csv: column 2 of the header holds a NUL character"},
      {{"a", "b"},
       {{"1", "2"}, {"3", std::string(1001, 'x')}},
       "in.csv: row 2, column 2: a value may hold at most 1000 bytes"},
      // Blanks around a value are not stored, so they do not count.
      {{"a"},
       {{"   " + std::string(996, 'x') + "   "}, {std::string(1001, '7')}},
       "in.csv: row 2, column 1: a value may hold at most 1000 bytes"},
  };
  for (const Case& c : cases) {
    auto name = write_table(*db_, "t", c.header, make_rows(c.rows), "in.csv");
    ASSERT_FALSE(name) << c.want;
    EXPECT_EQ(name.error().joined(), c.want);
    EXPECT_EQ(rows_of("SELECT COUNT(*) FROM sqlite_master"), std::vector<std::string>{"i:0"});
  }
  db_->set_limit(sql::kLimitLength, old);
}

TEST_F(TableTest, FailedInsertRollsBackAndTheNameStaysFree) {
  // A value longer than the connection allows stands in for any failure
  // while rows are written.
  const int kLimitLength = 0;  // SQLITE_LIMIT_LENGTH
  const int old = db_->set_limit(kLimitLength, 100);
  // The second row is past 100 bytes, so the insert fails after one good row. The table's creation
  // is undone too, since sqlite_master ends empty.
  auto name = write_table(*db_, "t", {"a"}, make_rows({{"good"}, {std::string(200, 'x')}}));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "string or blob too big");
  EXPECT_EQ(rows_of("SELECT COUNT(*) FROM sqlite_master"), std::vector<std::string>{"i:0"});
  db_->set_limit(kLimitLength, old);
  // The name t is free again, so the retry gets t rather than t_2.
  auto again = write_table(*db_, "t", {"a"}, make_rows({{"good"}}));
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, "t");
}

TEST_F(TableTest, UniqueNamesIgnoreAsciiCaseOnly) {
  for (const char* name : {"people", "data",
                           "\xc3\x9c"
                           "ber",
                           "x_2"}) {
    // The table data is taken, so an empty or blank wished name, which falls back to data, becomes
    // data_2.
    ASSERT_TRUE(db_->exec(std::string("CREATE TABLE \"") + name + "\" (a)"));
  }
  struct Case {
    std::string wished, want;
  };
  // Wished names are trimmed of Unicode blanks. An ASCII case-insensitive clash with people adds
  // _2 to the wished spelling, while a non-ASCII case variant is no clash.
  const Case cases[] = {
      {"people", "people_2"},
      {"People", "People_2"},
      {" PEOPLE\t", "PEOPLE_2"},
      {"\xc3\xbc"
       "ber",
       "\xc3\xbc"
       "ber"},
      {"", "data_2"},
      {" \xc2\xa0", "data_2"},
      {"x", "x"},
      {"my data ", "my data"},
  };
  for (const Case& c : cases) EXPECT_EQ(unique_table_name(*db_, c.wished), c.want) << c.wished;

  // The counter goes on the base name: people_2 taken gives people_3.
  ASSERT_TRUE(db_->exec("CREATE TABLE people_2 (a)"));
  EXPECT_EQ(unique_table_name(*db_, "people"), "people_3");

  // Tables whose names differ in case only: the second import gets its own.
  auto first = write_table(*db_, "Orders", {"a"}, make_rows({{"1"}}));
  auto second = write_table(*db_, "orders", {"a"}, make_rows({{"2"}}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "Orders");
  EXPECT_EQ(*second, "orders_2");
}

}  // namespace
}  // namespace kivo::import
