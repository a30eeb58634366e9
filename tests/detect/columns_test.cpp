#include "detect/columns.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "store/dataset_files.hpp"
#include "store/meta.hpp"
#include "support/dataset_fixture.hpp"
#include "support/dataset_steps.hpp"

namespace kivo::detect {

void PrintTo(const Detection& d, std::ostream* os) {
  *os << fmt::format("{{{}, {}, {}, {}, {}}}", d.table, d.column, d.kind, d.score, d.count);
}

namespace {

using testing::FixtureDataset;
using testing::FixtureTable;
using testing::TempFolder;
using Cells = std::vector<std::optional<std::string>>;

std::vector<std::string> repeat(size_t n, const std::string& value) {
  return std::vector<std::string>(n, value);
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(IsFreeTextTest, ThreeWordShareOrAverageLength) {
  const std::string e_acute = "\xc3\xa9";
  std::string twenty_e, forty_e;
  for (int i = 0; i < 20; ++i) twenty_e += e_acute;
  for (int i = 0; i < 40; ++i) forty_e += e_acute;
  struct Case {
    const char* name;
    std::vector<std::string> values;
    bool want;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"3 of 10 with three words", join(repeat(3, "one two three"), repeat(7, "a")), true},
      {"2 of 10 with three words, 39 on average",
       join(repeat(2, "one two " + std::string(31, 'x')), repeat(8, std::string(39, 'y'))), false},
      {"one value of 40 characters", {std::string(40, 'z')}, true},
      {"one value of 39 characters", {std::string(39, 'z')}, false},
      {"length counts characters, not bytes", {twenty_e}, false},
      {"40 two-byte characters", {forty_e}, true},
      {"blanks around a value count in its length", {"  " + std::string(38, 'q')}, true},
      {"blanks around two words make no third word", {"  two words  "}, false},
      // U+00A0 and U+3000 are White_Space.
      {"Unicode white space splits words",
       {"a\xc2\xa0"
        "b\xe3\x80\x80"
        "c"},
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_free_text(c.values), c.want) << c.name;
}

// Distinct values of one shape each.
std::string number(size_t i) {
  return std::to_string(1'000'000 + i);
}
std::string letters(size_t i) {
  return {static_cast<char>('a' + i / 676 % 26), static_cast<char>('a' + i / 26 % 26),
          static_cast<char>('a' + i % 26)};
}

template <class Make>
Cells make(size_t n, Make&& value, size_t from = 0) {
  Cells out;
  for (size_t i = from; i < from + n; ++i) out.push_back(value(i));
  return out;
}
Cells numbers(size_t n, size_t from = 0) {
  return make(n, number, from);
}
Cells names(size_t n) {
  return make(n, [](size_t i) { return "Anna N" + letters(i); });
}
Cells emails(size_t n) {
  return make(n, [](size_t i) { return fmt::format("p{}@example.com", i); });
}
Cells phones(size_t n) {
  return make(n, [](size_t i) { return "+49 30 " + number(i); });
}
// Codes that no kind accepts.
Cells codes(size_t n, size_t from = 0) {
  return make(
      n, [](size_t i) { return fmt::format("K{}x", i); }, from);
}

// `values` over and over until there are `rows` cells.
Cells cycle(const Cells& values, size_t rows) {
  Cells out;
  for (size_t i = 0; i < rows; ++i) out.push_back(values[i % values.size()]);
  return out;
}

Cells concat(Cells a, const Cells& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A table of the given columns, shorter ones padded with NULL.
FixtureTable table(std::string name, std::vector<std::pair<std::string, Cells>> columns) {
  FixtureTable t{std::move(name), {}, {}};
  size_t rows = 0;
  for (const auto& [column, cells] : columns) {
    t.columns.push_back(column);
    rows = std::max(rows, cells.size());
  }
  for (size_t r = 0; r < rows; ++r) {
    std::vector<std::optional<std::string>> row;
    for (const auto& [column, cells] : columns) {
      row.push_back(r < cells.size() ? cells[r] : std::nullopt);
    }
    t.rows.push_back(std::move(row));
  }
  return t;
}

// A dataset as the import leaves it: original.sqlite and a meta.json that is
// not ready yet.
void write_imported(const std::filesystem::path& folder, FixtureDataset dataset) {
  dataset.with_original = true;
  dataset.with_replica = false;
  dataset.ready = false;
  testing::write_dataset(folder, dataset);
}

class DetectIdentifierColumnsTest : public ::testing::Test {
 protected:
  Result<std::vector<Detection>> detect(const FixtureDataset& dataset) {
    write_imported(folder_.path(), dataset);
    return testing::detect_at(folder_.path());
  }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempFolder folder_;
};

// Detection only reads: a missing original.sqlite is an error, never
// created empty.
TEST_F(DetectIdentifierColumnsTest, NoTablesGiveNothingAndAMissingDatabaseFails) {
  auto found = detect({});
  ASSERT_TRUE(found) << found.error().joined();
  EXPECT_TRUE(found->empty());
  std::filesystem::remove(folder() / "original.sqlite");
  found = testing::detect_at(folder());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(folder() / "original.sqlite"));
}

TEST_F(DetectIdentifierColumnsTest, DeclaredColumnsAreTakenOverUnread) {
  FixtureDataset dataset;
  dataset.tables = {
      table("mail", {{"file", {}}, {"from_email", {}}, {"Email", {}}, {"subject", {}}})};
  dataset.known_identifiers = {{"mail", "file"},
                               {"mail", "from_email"},
                               {"mail", "Email"},
                               {"mail", "ghost"},
                               {"other", "subject"}};
  auto found = detect(dataset);
  ASSERT_TRUE(found) << found.error().joined();
  // A declared column that the database lacks is never queried.
  auto meta = store::load_meta(folder());
  ASSERT_TRUE(meta);
  meta->tables[0].columns.push_back("ghost");
  ASSERT_TRUE(store::save_meta(folder(), *meta));
  found = testing::detect_at(folder());
  ASSERT_TRUE(found) << found.error().joined();
  const std::vector<Detection> want = {{"mail", "file", "file", 1, 0},
                                       {"mail", "from_email", "email", 1, 0},
                                       {"mail", "Email", "name", 1, 0},
                                       {"mail", "ghost", "name", 1, 0}};
  EXPECT_EQ(*found, want);
}

TEST_F(DetectIdentifierColumnsTest, AcceptsByTheClassifierAndTheExtraRules) {
  struct Case {
    const char* name;
    Cells cells;
    std::optional<Detection> want;
  };
  auto accepted = [](const char* kind, double score, uint64_t count) {
    return Detection{"t", "c", kind, score, count};
  };
  const Case cases[] = {
      {"an empty table", {}, std::nullopt},
      {"only NULLs and blanks", {std::nullopt, "", "   ", std::nullopt}, std::nullopt},
      {"40 distinct accounts in 100 rows", cycle(numbers(40), 100), std::nullopt},
      {"50 distinct accounts in 100 rows", cycle(numbers(50), 100), accepted("account", 1, 50)},
      // Past 2,000 non-NULL rows the rules measure against 2,000.
      {"999 distinct accounts in 5,000 rows", cycle(numbers(999), 5000), std::nullopt},
      {"1,000 distinct accounts in 5,000 rows", cycle(numbers(1000), 5000),
       accepted("account", 1, 1000)},
      {"4 distinct names", cycle(names(4), 40), std::nullopt},
      {"300 distinct names in 5,000 rows", cycle(names(300), 5000), accepted("name", 1, 300)},
      {"150 distinct names in 1,000 rows", cycle(names(150), 1000), std::nullopt},
      {"the classifier's score, blanks and repeats left out",
       concat(cycle(concat(emails(12), {"x", "y", " ", std::nullopt}), 40), {"", " \t "}),
       accepted("email", 0.8, 15)},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    FixtureDataset dataset;
    dataset.tables = {table("t", {{"c", c.cells}})};
    write_imported(folder.path(), dataset);
    auto found = testing::detect_at(folder.path());
    ASSERT_TRUE(found) << c.name << ": " << found.error().joined();
    std::vector<Detection> want;
    if (c.want) want.push_back(*c.want);
    EXPECT_EQ(*found, want) << c.name;
  }
}

TEST_F(DetectIdentifierColumnsTest, LinksKeysToIdentifierColumnsOfOtherTables) {
  FixtureDataset dataset;
  dataset.tables = {
      // ref holds the same keys as orders.customer but is never linked to a
      // column of its own table.
      table("customers", {{"number", numbers(60)}, {"ref", cycle(numbers(10), 100)}}),
      table("orders", {{"customer", cycle(numbers(10), 100)}, {"email", emails(20)}}),
  };
  auto found = detect(dataset);
  ASSERT_TRUE(found) << found.error().joined();
  const std::vector<Detection> want = {{"customers", "number", "account", 1, 60},
                                       {"orders", "email", "email", 1, 20},
                                       {"orders", "customer", "account", 1, 10}};
  EXPECT_EQ(*found, want);
}

// Keys of every length are found, the longest past any bound on the lengths
// the pass tells apart, and a key that differs in its first byte or its length
// alone is no hit.
TEST_F(DetectIdentifierColumnsTest, LinksKeysOfAnyLength) {
  // Short ones enough that the keys average under 40 characters: no free text.
  std::vector<size_t> lengths = {62, 63, 64, 65, 127, 128};
  for (size_t length = 1; length <= 24; ++length) lengths.push_back(length);
  auto key = [](size_t length, char first) {
    std::string text(length, 'k');
    text[0] = first;
    return text;
  };
  Cells keys, near;
  for (size_t length : lengths) {
    keys.push_back(key(length, 'K'));
    near.push_back(key(length, 'Q'));                              // another first byte
    near.push_back(key(length + 1, 'K').substr(0, length) + "q");  // another last byte
  }
  FixtureDataset dataset;
  dataset.tables = {
      // Nine tenths e-mail addresses and the keys: an e-mail column.
      table("people", {{"mail", concat(emails(270), keys)}}),
      table("orders", {{"key", cycle(keys, 100)}, {"near", cycle(near, 100)}}),
  };
  auto found = detect(dataset);
  ASSERT_TRUE(found) << found.error().joined();
  const std::vector<Detection> want = {{"people", "mail", "email", 0.9, 300},
                                       {"orders", "key", "email", 1, 30}};
  EXPECT_EQ(*found, want);
}

TEST_F(DetectIdentifierColumnsTest, TheFirstColumnHoldingNinetyPercentGivesTheKind) {
  // a.phone holds `held` of the ten keys beside its phone numbers; b.number
  // holds them all.
  struct Case {
    size_t held;
    const char* want;
  };
  for (const Case& c : {Case{9, "phone"}, Case{8, "account"}}) {
    TempFolder folder;
    FixtureDataset dataset;
    dataset.tables = {
        table("a", {{"phone", concat(phones(100), numbers(c.held))}}),
        table("b", {{"number", numbers(60)}}),
        table("c", {{"key", cycle(numbers(10), 100)}}),
    };
    write_imported(folder.path(), dataset);
    auto found = testing::detect_at(folder.path());
    ASSERT_TRUE(found) << found.error().joined();
    ASSERT_EQ(found->size(), 3u) << c.held;
    EXPECT_EQ(found->back(), (Detection{"c", "key", c.want, 1, 10})) << c.held;
  }
}

TEST_F(DetectIdentifierColumnsTest, AFullSampleIsCheckedWithTheWholeColumn) {
  // The candidate's first 2,000 codes stand in x.mail, all 2,500 in y.phone:
  // the sample alone would take x's kind.
  FixtureDataset dataset;
  dataset.tables = {
      table("x", {{"mail", concat(emails(2000), codes(2000))}}),
      table("y", {{"phone", concat(phones(2000), codes(2500))}}),
      table("z", {{"code", codes(2500)}}),
  };
  auto found = detect(dataset);
  ASSERT_TRUE(found) << found.error().joined();
  const std::vector<Detection> want = {{"x", "mail", "email", 1, 2000},
                                       {"y", "phone", "phone", 1, 2000},
                                       {"z", "code", "phone", 1, 2000}};
  EXPECT_EQ(*found, want);
}

TEST_F(DetectIdentifierColumnsTest, SentencesAreNeverLinked) {
  // The buyers are too few to be accepted as names, so they are key candidates.
  for (const char* middle : {"", "Maria "}) {
    Cells people =
        make(300, [&](size_t i) { return "Anna " + std::string(middle) + "N" + letters(i); });
    TempFolder folder;
    FixtureDataset dataset;
    dataset.tables = {
        table("people", {{"full", people}}),
        table("orders", {{"buyer", cycle(Cells(people.begin(), people.begin() + 10), 100)}}),
    };
    write_imported(folder.path(), dataset);
    auto found = testing::detect_at(folder.path());
    ASSERT_TRUE(found) << found.error().joined();
    std::vector<Detection> want = {{"people", "full", "name", 1, 300}};
    if (*middle == '\0') want.push_back({"orders", "buyer", "name", 1, 10});
    EXPECT_EQ(*found, want) << middle;
  }
}

// The link rule as written, on the same database: a found column's distinct
// values loaded by SQL as a set, the hits of a candidate's sample counted
// in it, and a full sample checked with the candidate's whole distinct list.
struct PlainLinks {
  std::vector<Detection> linked;
  size_t whole_checks = 0;
  size_t whole_misses = 0;  // full samples that hit 90% but whose whole list did not
};

std::set<std::string> distinct_texts(sql::Database& db, const std::string& query) {
  std::set<std::string> out;
  auto statement = db.prepare(query);
  EXPECT_TRUE(statement) << query;
  while (statement && statement->step().value_or(false)) out.insert(statement->column_text(0));
  return out;
}

PlainLinks plain_links(const std::filesystem::path& folder, const std::vector<Detection>& found,
                       const std::vector<store::Column>& candidates) {
  auto db = sql::Database::open(store::original_path(folder), sql::kReadOnly);
  EXPECT_TRUE(db);
  auto all = [&](const std::string& table, const std::string& column) {
    return distinct_texts(*db, fmt::format("SELECT DISTINCT CAST(\"{0}\" AS TEXT) FROM \"{1}\" "
                                           "WHERE \"{0}\" IS NOT NULL",
                                           column, table));
  };
  PlainLinks out;
  for (const store::Column& candidate : candidates) {
    std::vector<std::string> sample;
    auto statement = db->prepare(fmt::format(
        "SELECT DISTINCT CAST(\"{0}\" AS TEXT) FROM \"{1}\" WHERE \"{0}\" IS NOT NULL AND "
        "TRIM(CAST(\"{0}\" AS TEXT)) <> '' LIMIT 2000",
        candidate.column, candidate.table));
    while (statement && statement->step().value_or(false)) {
      sample.push_back(statement->column_text(0));
    }
    if (sample.size() < 5) continue;
    const double d = static_cast<double>(sample.size());
    for (const Detection& entry : found) {
      if (entry.table == candidate.table) continue;
      const std::set<std::string> set = all(entry.table, entry.column);
      const auto hits = std::ranges::count_if(sample, [&](auto& v) { return set.contains(v); });
      if (static_cast<double>(hits) < 0.9 * d) continue;
      if (sample.size() == 2000) {
        ++out.whole_checks;
        const std::set<std::string> whole = all(candidate.table, candidate.column);
        const auto held = std::ranges::count_if(whole, [&](auto& v) { return set.contains(v); });
        if (static_cast<double>(held) < 0.9 * static_cast<double>(whole.size())) {
          ++out.whole_misses;
          continue;
        }
      }
      out.linked.push_back({candidate.table, candidate.column, entry.kind, 1, sample.size()});
      break;
    }
  }
  return out;
}

// Gives a table's columns the collation NOCASE, under which texts of other
// bytes are one value.
void declare_no_case(const std::filesystem::path& folder, const FixtureTable& t) {
  auto db = sql::Database::open(store::original_path(folder), sql::kReadWrite);
  ASSERT_TRUE(db);
  std::string columns;
  for (const std::string& c : t.columns) {
    columns += fmt::format("{}\"{}\" COLLATE NOCASE", columns.empty() ? "" : ", ", c);
  }
  ASSERT_TRUE(
      db->exec(fmt::format("CREATE TABLE copy ({0}); INSERT INTO copy SELECT * FROM \"{1}\";"
                           "DROP TABLE \"{1}\"; ALTER TABLE copy RENAME TO \"{1}\"",
                           columns, t.name)));
}

TEST_F(DetectIdentifierColumnsTest, LinksAsThePlainRuleOnGeneratedTables) {
  // Tables of e-mail columns that also hold stretches of codes, and of key
  // columns of codes (repeated, with NULLs and blanks) whose stretches
  // overlap them by chance; the codes come in two spellings that NOCASE
  // takes as one.
  std::mt19937 random(33);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // Every fifth code also has a second spelling.
  auto code = [](size_t i, bool second) {
    return second && i % 5 == 0 ? fmt::format("k{}X", i) : fmt::format("K{}x", i);
  };
  PlainLinks totals;
  size_t linked = 0, candidates_seen = 0;
  for (int round = 0; round < 40; ++round) {
    const bool large = round % 5 == 0;
    const size_t base = pick(4) * 40;
    FixtureDataset dataset;
    std::vector<Detection> want_found;
    std::vector<store::Column> candidates;
    for (int t = 0; t < 3; ++t) {
      std::vector<std::pair<std::string, Cells>> columns;
      for (int c = 0, n = 1 + static_cast<int>(pick(2)); c < n; ++c) {
        const std::string name = fmt::format("t{}", t), column = fmt::format("c{}", c);
        Cells cells;
        const size_t from = base + pick(large ? 400 : 12);
        const size_t width = large ? 1900 + pick(700) : 5 + pick(40);
        if (pick(2) == 0) {
          // An identifier column: a fifth of its values are codes at most,
          // each once or twice (then in the other spelling).
          const size_t repeats = 1 + pick(2);
          const size_t emails = width * 4 * repeats + 10 + pick(20);
          for (size_t i = 0; i < emails; ++i) cells.push_back(fmt::format("p{}@example.com", i));
          const bool second = pick(2) == 0;
          for (size_t i = 0; i < width * repeats; ++i) {
            cells.push_back(code(from + i % width, second != (i >= width)));
          }
          want_found.push_back({name, column, "email", 0, 0});
        } else {
          for (size_t r = 0, rows = width * (1 + pick(3)); r < rows; ++r) {
            const size_t roll = pick(40);
            cells.push_back(roll == 0   ? std::nullopt
                            : roll == 1 ? Cells::value_type(" ")
                                        : Cells::value_type(code(from + r % width, r >= width)));
          }
          candidates.push_back({name, column});
        }
        columns.emplace_back(column, std::move(cells));
      }
      dataset.tables.push_back(table(fmt::format("t{}", t), std::move(columns)));
    }
    TempFolder folder;
    write_imported(folder.path(), dataset);
    for (const FixtureTable& t : dataset.tables) {
      if (pick(3) == 0) declare_no_case(folder.path(), t);
    }
    auto found = testing::detect_at(folder.path());
    ASSERT_TRUE(found) << found.error().joined();
    ASSERT_GE(found->size(), want_found.size()) << round;
    std::vector<Detection> classified(found->begin(),
                                      found->begin() + static_cast<ptrdiff_t>(want_found.size()));
    for (size_t i = 0; i < classified.size(); ++i) {
      ASSERT_EQ(classified[i].column, want_found[i].column) << round;
      ASSERT_EQ(classified[i].kind, "email") << round;
    }
    const PlainLinks plain = plain_links(folder.path(), classified, candidates);
    const std::vector<Detection> links(found->begin() + static_cast<ptrdiff_t>(classified.size()),
                                       found->end());
    EXPECT_EQ(links, plain.linked) << round;
    linked += plain.linked.size();
    candidates_seen += candidates.size();
    totals.whole_checks += plain.whole_checks;
    totals.whole_misses += plain.whole_misses;
  }
  // The generated tables exercise every branch of the rule.
  EXPECT_GT(linked, 10u);
  EXPECT_GT(candidates_seen - linked, 10u);
  EXPECT_GT(totals.whole_checks, totals.whole_misses);
  EXPECT_GT(totals.whole_misses, 0u);
}

// A table's columns are tested for blobs in one pass, and the
// found columns of a table are read for the link pass in one pass: each
// column comes out as it would alone, whatever its name, its NULLs or where
// its blob stands, and a column that no candidate needs is not read alone.
TEST_F(DetectIdentifierColumnsTest, ColumnsReadTogetherComeOutAsAlone) {
  FixtureDataset dataset;
  dataset.tables = {
      // 1,000 rows: the accounts' and names' rules count each column's own
      // non-NULL rows.
      table("order", {{"select", cycle(numbers(50), 100)},
                      {"a\"b", cycle(numbers(40), 100)},
                      {"group by", cycle(names(150), 400)},
                      {"nothing", {}},
                      {"pic", emails(1000)},
                      {"few", cycle(numbers(4), 100)}}),
      table("people",
            {{"mail's", emails(30)}, {"code", concat(emails(20), codes(5))}, {"bad", {"x"}}}),
      table("keys", {{"key", cycle(codes(5), 50)}}),
  };
  dataset.known_identifiers = {{"people", "bad"}};
  write_imported(folder(), dataset);
  {
    auto db = sql::Database::open(store::original_path(folder()), sql::kReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("UPDATE \"order\" SET pic = x'00ff' WHERE rowid = 1000;"
                 "UPDATE people SET bad = CAST(x'62ff' AS TEXT)"));
  }
  // a"b (40 keys) would try every found column of the other tables: first
  // it is left out.
  auto meta = store::load_meta(folder());
  ASSERT_TRUE(meta);
  const std::vector<std::string> columns = meta->tables[0].columns;
  std::erase(meta->tables[0].columns, "a\"b");
  ASSERT_TRUE(store::save_meta(folder(), *meta));
  auto found = testing::detect_at(folder());
  ASSERT_TRUE(found) << found.error().joined();
  const std::vector<Detection> want = {
      {"order", "select", "account", 1, 50}, {"order", "group by", "name", 1, 150},
      {"people", "mail's", "email", 1, 30},  {"people", "code", "email", 0.8, 25},
      {"people", "bad", "name", 1, 0},       {"keys", "key", "email", 1, 5}};
  EXPECT_EQ(*found, want);
  // With it, people.bad is read and its text fails the call.
  meta->tables[0].columns = columns;
  ASSERT_TRUE(store::save_meta(folder(), *meta));
  found = testing::detect_at(folder());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "text is not valid UTF-8");
}

// A blob rules its column out whatever the column's declared type or
// collation; NULLs, empty texts and numbers do not. One table per case, so
// that no other column's blob gives it away.
TEST_F(DetectIdentifierColumnsTest, ABlobOfAnyTypeRulesItsColumnOut) {
  struct Case {
    const char* table;
    const char* declared;
    const char* cell;  // the last row's cell, as SQL
    bool found;
  };
  const Case cases[] = {
      {"int", "INTEGER", "x''", false},
      {"real", "REAL", "x'00'", false},
      {"nocase", "TEXT COLLATE NOCASE", "zeroblob(2)", false},
      {"plain", "", "x'ffff'", false},
      {"binary", "BLOB", "''", true},
      {"text", "TEXT", "NULL", true},
      {"num", "NUMERIC", "12.5", true},
  };
  FixtureDataset dataset;
  for (const Case& c : cases) dataset.tables.push_back(table(c.table, {{"c", emails(30)}}));
  write_imported(folder(), dataset);
  {
    auto db = sql::Database::open(store::original_path(folder()), sql::kReadWrite);
    ASSERT_TRUE(db);
    for (const Case& c : cases) {
      ASSERT_TRUE(db->exec(fmt::format(
          "CREATE TABLE copy (c {1}); INSERT INTO copy SELECT * FROM \"{0}\"; DROP TABLE \"{0}\";"
          "ALTER TABLE copy RENAME TO \"{0}\"; UPDATE \"{0}\" SET c = {2} WHERE rowid = 30",
          c.table, c.declared, c.cell)))
          << c.table;
    }
  }
  auto found = testing::detect_at(folder());
  ASSERT_TRUE(found) << found.error().joined();
  std::vector<std::string> want, got;
  for (const Case& c : cases) {
    if (c.found) want.push_back(c.table);
  }
  for (const Detection& d : *found) got.push_back(d.table);
  EXPECT_EQ(got, want);
}

TEST_F(DetectIdentifierColumnsTest, AFailingStatementEndsTheCall) {
  struct Case {
    const char* name;
    std::function<void(store::Meta&)> change;
    Cells cells;
    std::string want;
  };
  const Case cases[] = {
      {"a value that is not UTF-8", {}, {"ok", "b\xff"}, "text is not valid UTF-8"},
      {"a column the table lacks",
       [](store::Meta& m) { m.tables[0].columns.push_back("gone"); },
       {"a"},
       "no such column: gone"},
      {"a table the database lacks",
       [](store::Meta& m) {
         m.tables.push_back({"gone", 1, {"c"}});
       },
       {"a"},
       "no such table: gone"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    FixtureDataset dataset;
    // An e-mail column first: nothing found before the failure survives.
    dataset.tables = {table("t", {{"mail", emails(5)}, {"c", c.cells}})};
    write_imported(folder.path(), dataset);
    if (c.change) {
      auto meta = store::load_meta(folder.path());
      ASSERT_TRUE(meta);
      c.change(*meta);
      ASSERT_TRUE(store::save_meta(folder.path(), *meta));
    }
    auto found = testing::detect_at(folder.path());
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().message(), c.want) << c.name;
  }
}

// Free text is looked for outside the identifier columns and the columns
// holding a blob; the messages' subject and body are free text however short
// once the mail import declared the sender's address.
TEST(FindTextColumnsTest, SampledSentencesAndTheMessagesTexts) {
  const Cells sentences = {"Called back about the late order.", "Wants a new quote in May."};
  const Cells shorts = {"Invoice 100234", "Hello"};
  for (bool mail_import : {false, true}) {
    SCOPED_TRACE(mail_import);
    TempFolder folder;
    FixtureDataset dataset;
    dataset.tables = {
        table("notes",
              {{"who", sentences}, {"note", sentences}, {"code", codes(2)}, {"photo", sentences}}),
        table(
            "mail",
            {{"from_email", emails(2)}, {"subject", shorts}, {"body", shorts}, {"note", shorts}})};
    dataset.identifiers = {{"notes", "who"}, {"mail", "from_email"}};
    if (mail_import) dataset.known_identifiers = {{"mail", "from_email"}};
    write_imported(folder.path(), dataset);
    auto db =
        sql::Database::open(folder.path() / "original.sqlite", sql::kReadWrite | sql::kNoMutex);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE notes SET photo = x'00ff' WHERE rowid = 2"));
    auto meta = store::load_meta(folder.path());
    ASSERT_TRUE(meta);
    auto found = find_text_columns(*db, *meta);
    ASSERT_TRUE(found) << found.error().joined();
    std::vector<store::Column> want = {{"notes", "note"}};
    if (mail_import) want.insert(want.end(), {{"mail", "subject"}, {"mail", "body"}});
    EXPECT_EQ(*found, want);
  }
}

}  // namespace
}  // namespace kivo::detect
