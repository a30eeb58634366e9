#include "store/similar.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "store/row_counts.hpp"
#include "store/vault.hpp"
#include "support/dataset_fixture.hpp"

namespace kivo::store {
namespace {

namespace fs = std::filesystem;
using testing::FixtureColumnValue;
using testing::FixtureDataset;
using testing::FixtureTable;
using testing::FixtureVault;
using testing::TempFolder;

std::string kind(const SimilarOutcome& outcome) {
  static const char* const kKinds[] = {"Matches", "NotPseudonymized", "UnknownToken", "Refused"};
  return kKinds[outcome.index()];
}

TEST(Similarity, ScoresTwiceTheMatchedCharactersOverBothLengths) {
  struct Case {
    std::string a, b;
    double want;
  };
  const Case cases[] = {
      {"abc", "ABC", 1.0},
      {"abcd", "bcda", 0.75},     // block "bcd", then nothing
      {"ab", "bacb", 2.0 / 3.0},  // "a" (earliest in a) first, then "b" after it
      {"", "", 1.0},
      {"", "abc", 0.0},
      {"Straße", "STRASSE", 2.0 * 5 / 13},  // full lower-casing: ß stays one character
      {"ÄBC", "äbc", 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(similarity(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

TEST(Similarity, TakesTheEarliestOfEquallyLongBlocks) {
  // Earliest in a: "a" before "b", which then still matches after it.
  EXPECT_EQ(matching_chars(U"ab", U"bacb"), 2u);
  // Earliest in b: "ab" at the start of b leaves "c" to match after it.
  EXPECT_EQ(matching_chars(U"abc", U"ab_c_ab"), 3u);
  EXPECT_EQ(matching_chars(U"", U"abc"), 0u);
  EXPECT_EQ(matching_chars(U"abc", U"xyz"), 0u);
  // No junk heuristic: frequent characters count like any other.
  std::u32string many(300, U'a');
  EXPECT_EQ(matching_chars(many, many + U"b"), 300u);
}

TEST(ColumnKey, StripsQuotesTakesTheLastPartAndLowerCases) {
  struct Case {
    std::string column, want;
  };
  const Case cases[] = {
      {"Orders.Email", "email"},
      {"email", "email"},
      {"[email]", "email"},
      {"EMAIL", "email"},
      {"`Email`", "email"},
      {"\"orders\".\"email\"", "email"},  // both parts quoted
      {"[orders].[email]", "email"},
      {"orders.\"email\"", "\"email"},  // one quoted part: stripped at the ends only
      {"\"orders\".email", "email"},
      {"schema.orders.Email", "email"},
      {"ΣΟΦΟΣ", "σοφος"},  // final sigma
      {"\"\"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(column_key(c.column), c.want) << c.column;
}

TEST(BestMatches, KeepsAtLeastTheThresholdOrdersAndCuts) {
  std::vector<SimilarMatch> in = {
      {"email_9", 0.8, 0}, {"email_10", 0.8, 0}, {"low", 0.59999, 0},
      {"edge", 0.6, 0},    {"top", 1.0, 0},      {"email_1", 0.8, 0},
  };
  std::vector<SimilarMatch> want = {
      {"top", 1.0, 0},     {"email_1", 0.8, 0}, {"email_10", 0.8, 0},
      {"email_9", 0.8, 0}, {"edge", 0.6, 0},
  };
  EXPECT_EQ(best_matches(in), want);

  std::vector<SimilarMatch> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back({"t" + std::to_string(i), 0.7, 0});
  EXPECT_EQ(best_matches(eleven).size(), 10u);
}

// A protected dataset: customers with Name and Email, orders with email; the
// vault's colvals hold the real values of the three identifier columns.
class ProtectedSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    FixtureDataset dataset;
    dataset.tables = {
        {"customers",
         {"id", "Name", "Email"},
         {{"1", "name_1", "email_1"},
          {"2", "name_2", "email_2"},
          {"3", "name_3", "email_3"},
          {"4", "name_4", "email_1"}}},
        {"orders", {"id", "email"}, {{"10", "email_1"}, {"11", "email_1"}, {"12", "email_3"}}},
    };
    dataset.identifiers = {{"customers", "Name"}, {"customers", "Email"}, {"orders", "email"}};
    dataset.vault = FixtureVault{{
        {"name", "Anna Schmidt", "name_1"},
        {"name", "Jane Smith", "name_2"},
        {"name", "Joe Miller", "name_3"},
        {"name", "Joe Millar", "name_4"},
        {"email", "anna@example.com", "email_1"},
        {"email", "jane@example.com", "email_2"},
        {"email", "joe@example.com", "email_3"},
        // The same pair again from orders.email.
        {"email", "anna@example.com", "email_1"},
        {"email", "joe@example.com", "email_3"},
    }};
    write(dataset);
  }

  void write(const FixtureDataset& dataset) { testing::write_dataset(folder(), dataset); }
  std::filesystem::path folder() const { return temp_.path() / "shop"; }

  SimilarOutcome search(std::string_view column, std::string_view text, uint64_t& left) {
    auto outcome = find_similar(folder(), column, text, left);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().joined());
    return outcome ? *outcome : SimilarOutcome{NotPseudonymized{}};
  }

  TempFolder temp_;
};

TEST_F(ProtectedSearch, FreeTextFindsTokensWithRowsAcrossTables) {
  uint64_t left = 5;
  SimilarOutcome got = search("Orders.Email", "'anna@example.com'", left);
  // email_1 scores 1; two customer rows (column "Email") and two order rows
  // (column "email") hold it, and both tables count.
  ASSERT_TRUE(std::holds_alternative<Matches>(got));
  const auto& matches = std::get<Matches>(got).matches;
  ASSERT_FALSE(matches.empty());
  EXPECT_EQ(matches[0], (SimilarMatch{"email_1", 1.0, 4}));
  EXPECT_EQ(left, 4u);
}

TEST_F(ProtectedSearch, ColumnTextsNameTheSameColumn) {
  for (std::string column : {"Orders.Email", "email", "[email]", "EMAIL", "\"orders\".\"email\""}) {
    uint64_t left = 5;
    SimilarOutcome got = search(column, "jane@example.com", left);
    ASSERT_TRUE(std::holds_alternative<Matches>(got)) << column;
    EXPECT_EQ(std::get<Matches>(got).matches.at(0).token, "email_2") << column;
  }
}

TEST_F(ProtectedSearch, ValueTextLosesItsQuotes) {
  uint64_t left = 5;
  SimilarOutcome got = search("name", "'Jane Smith'", left);
  ASSERT_TRUE(std::holds_alternative<Matches>(got));
  EXPECT_EQ(std::get<Matches>(got).matches.at(0), (SimilarMatch{"name_2", 1.0, 1}));
}

TEST_F(ProtectedSearch, TokenGivenAsTextSearchesItsValueForFree) {
  uint64_t left = 5;
  SimilarOutcome got = search("name", "NAME_3", left);
  EXPECT_EQ(left, 5u);
  ASSERT_TRUE(std::holds_alternative<Matches>(got));
  const auto& matches = std::get<Matches>(got).matches;
  // "Joe Miller" against "Joe Millar": 9 of 10 characters.
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0], (SimilarMatch{"name_4", 0.9, 1}));

  // A token of another column also gives its value as the query.
  left = 0;
  got = search("email", "name_2", left);
  ASSERT_TRUE(std::holds_alternative<Matches>(got));
  EXPECT_EQ(left, 0u);
}

TEST_F(ProtectedSearch, TokenShapesAndBudget) {
  struct Case {
    std::string text;
    uint64_t left;
    std::string outcome;
    uint64_t left_after;
  };
  const Case cases[] = {
      {"name_99", 5, "UnknownToken", 5},
      {"Smith_12", 5, "UnknownToken", 5},
      {"_12", 5, "Refused", 5},
      {"anna_1x", 5, "Matches", 4},
      {"Jo", 5, "Refused", 5},
      {"a-b-c", 5, "Refused", 5},
      {"", 5, "Refused", 5},
      {"''", 5, "Refused", 5},
      {"Joe", 0, "Refused", 0},
      {"Joe", 5, "Matches", 4},
      {"Jöe", 1, "Matches", 0},
      {"name_99", 0, "UnknownToken", 0},
  };
  for (const Case& c : cases) {
    uint64_t left = c.left;
    EXPECT_EQ(kind(search("name", c.text, left)), c.outcome) << c.text;
    EXPECT_EQ(left, c.left_after) << c.text;
  }
}

TEST_F(ProtectedSearch, ColumnWithoutVaultValuesIsNotPseudonymized) {
  uint64_t left = 5;
  // Even a valid token of another column does not make "id" searchable.
  EXPECT_TRUE(std::holds_alternative<NotPseudonymized>(search("customers.id", "email_1", left)));
  EXPECT_TRUE(std::holds_alternative<NotPseudonymized>(search("orders.\"email\"", "anna", left)));
  EXPECT_EQ(left, 5u);

  std::filesystem::remove(folder() / "vault.sqlite");
  EXPECT_TRUE(std::holds_alternative<NotPseudonymized>(search("email", "anna", left)));
  EXPECT_EQ(left, 5u);
}

TEST_F(ProtectedSearch, MissingReplicaIsAnErrorEvenWithoutMatches) {
  std::filesystem::remove(folder() / "replica.sqlite");
  uint64_t left = 5;
  auto got = find_similar(folder(), "name", "zzzzzz", left);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unable to open database file");
  EXPECT_EQ(left, 4u);  // the lookup went ahead before the failure
  EXPECT_FALSE(std::filesystem::exists(folder() / "replica.sqlite"));
}

// The candidates are scored as soon as they and the given token are read;
// a column read after that still decides the call, as it did when every
// column was read first: read one by one (the vault's keys kept) or in one
// pass (a vault changed too recently to keep anything).
TEST_F(ProtectedSearch, ADamagedColumnReadAfterTheCandidatesFailsTheCall) {
  const std::filesystem::path vault = folder() / "vault.sqlite";
  std::vector<std::string> keys;
  std::string token;  // of the first key's first pair
  {
    auto reader = VaultReader::open(vault);
    ASSERT_TRUE(reader.has_value());
    keys = reader->column_keys().value();
    ASSERT_EQ(keys.size(), 2u);
    token = std::string((*reader->column(keys[0]))[0].token);
  }
  {
    auto db = sql::Database::open(vault, sql::kReadWrite);
    ASSERT_TRUE(db.has_value());
    auto damage = db->prepare(
        "UPDATE colvals SET value = CAST(x'ff61' AS TEXT) WHERE rowid ="
        " (SELECT max(rowid) FROM colvals WHERE col = ?1)");
    ASSERT_TRUE(damage.has_value());
    ASSERT_TRUE(damage->bind_text(1, keys[1]).has_value());
    ASSERT_TRUE(damage->step().has_value());
  }
  for (const bool settled : {false, true}) {
    if (settled) {
      std::filesystem::last_write_time(
          vault, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    auto reader = VaultReader::open(vault);
    ASSERT_TRUE(reader.has_value());
    auto whole = reader->scan([](std::string_view) { return true; });
    auto damaged = reader->column(keys[1]);
    ASSERT_FALSE(whole.has_value());
    ASSERT_FALSE(damaged.has_value());
    const Error& read = settled ? damaged.error() : whole.error();
    // The given token's column, then the damaged one, as the candidates.
    for (const std::string& column : keys) {
      uint64_t left = 5;
      auto got = find_similar(folder(), column, token, left);
      ASSERT_FALSE(got.has_value()) << settled << column;
      EXPECT_EQ(got.error().message(), read.message()) << settled << column;
      EXPECT_EQ(left, 5u);
    }
  }
}

TEST_F(ProtectedSearch, MissingMetaIsAnError) {
  std::filesystem::remove(folder() / "meta.json");
  uint64_t left = 5;
  EXPECT_FALSE(find_similar(folder(), "name", "Joe", left).has_value());
  EXPECT_EQ(left, 5u);
}

TEST_F(ProtectedSearch, TiesGoInTokenByteOrderAndTenAtMost) {
  FixtureDataset dataset;
  dataset.tables = {{"people", {"email"}, {}}};
  dataset.vault = FixtureVault{};
  // Twelve values one character away from the query all score the same, so
  // their tokens' bytes decide (email_10 before email_9).
  for (int i = 1; i <= 12; ++i) {
    dataset.vault->colvals.push_back(
        {"email", fmt::format("abcde{}", static_cast<char>('f' + i)), fmt::format("email_{}", i)});
  }
  write(dataset);

  uint64_t left = 5;
  SimilarOutcome got = search("email", "abcdef", left);
  ASSERT_TRUE(std::holds_alternative<Matches>(got));
  const auto& matches = std::get<Matches>(got).matches;
  ASSERT_EQ(matches.size(), 10u);
  EXPECT_EQ(matches[0].token, "email_1");
  EXPECT_EQ(matches[1].token, "email_10");
  EXPECT_EQ(matches[2].token, "email_11");
  EXPECT_EQ(matches[3].token, "email_12");
  EXPECT_EQ(matches[4].token, "email_2");
  for (const SimilarMatch& match : matches) EXPECT_EQ(match.rows, 0u);
}

TEST_F(ProtectedSearch, ScoreOfExactlyTheThresholdStays) {
  FixtureDataset dataset;
  dataset.tables = {{"people", {"code"}, {{"code_1"}, {"code_2"}}}};
  dataset.vault = FixtureVault{{{"code", "abcxy", "code_1"}, {"code", "abxyz", "code_2"}}};
  write(dataset);
  uint64_t left = 5;
  SimilarOutcome got = search("code", "abcde", left);
  ASSERT_TRUE(std::holds_alternative<Matches>(got));
  EXPECT_EQ(std::get<Matches>(got).matches,
            (std::vector<SimilarMatch>{{"code_1", 0.6, 1}}));  // abxyz: 0.4
}

TEST_F(ProtectedSearch, NoSimilarValueGivesEmptyMatches) {
  uint64_t left = 5;
  EXPECT_EQ(search("name", "qqqqqqqq", left), SimilarOutcome{Matches{}});
  EXPECT_EQ(left, 4u);
}

// A dataset that is not protected compares the replica's values as they stand.
class OpenSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    FixtureDataset dataset;
    dataset.is_protected = false;
    dataset.tables = {
        {"shops",
         {"id", "City"},
         {{"1", "Berlin"}, {"2", "berlin"}, {"3", "Bern"}, {"4", std::nullopt}}},
        {"branches", {"city", "region"}, {{"Berlin", "x"}, {"Bern", "y"}, {"Bern", "z"}}},
        {"empty", {"note"}, {{std::nullopt}}},
    };
    // A vault that would answer differently must not be read.
    dataset.vault = FixtureVault{{{"city", "Berlin", "city_1"}}};
    testing::write_dataset(folder(), dataset);
  }
  std::filesystem::path folder() const { return temp_.path() / "open"; }
  TempFolder temp_;
};

TEST_F(OpenSearch, ReturnsOtherValuesWithRowsAndNoBudget) {
  uint64_t left = 0;
  auto got = find_similar(folder(), "City", "Berlin", left);
  ASSERT_TRUE(got.has_value()) << got.error().joined();
  // "Berlin" itself is left out; "berlin" differs only in case; "Bern"
  // matches "ber" and "n": 8 of 10. Rows count every table's first column
  // named city in any case.
  EXPECT_EQ(*got, SimilarOutcome(Matches{{{"berlin", 1.0, 1}, {"Bern", 0.8, 3}}}));
  EXPECT_EQ(left, 0u);

  // Texts that a protected dataset would refuse or take for tokens.
  for (std::string text : {"Be", "city_1", ""}) {
    got = find_similar(folder(), "city", text, left);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::holds_alternative<Matches>(*got)) << text;
  }
  EXPECT_EQ(left, 0u);
}

TEST_F(OpenSearch, ColumnWithoutValuesIsNotPseudonymized) {
  uint64_t left = 3;
  for (std::string column : {"street", "note"}) {
    auto got = find_similar(folder(), column, "Berlin", left);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::holds_alternative<NotPseudonymized>(*got)) << column;
  }
  EXPECT_EQ(left, 3u);
}

TEST_F(OpenSearch, MissingReplicaIsAnError) {
  std::filesystem::remove(folder() / "replica.sqlite");
  uint64_t left = 3;
  auto got = find_similar(folder(), "city", "Berlin", left);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unable to open database file");
}

// A column of more values than are counted whole: the rows of its matches
// are counted in parts over each table, the same as a count per token by
// SQL, and no counts of the column are kept. The vault and replica are
// dated an hour back, so that what may be kept would be.
TEST(LargeColumnSearch, CountsTheRowsOfItsMatchesAsSqlDoes) {
  TempFolder temp;
  constexpr int kValues = (1 << 17) + 50;
  FixtureDataset dataset;
  FixtureTable customers{"customers", {"id", "Email"}, {}};
  FixtureTable orders{"orders", {"id", "email"}, {}};
  std::vector<FixtureColumnValue> colvals;
  for (int i = 1; i <= kValues; ++i) {
    colvals.push_back({"email", fmt::format("user{}@example.com", i), fmt::format("email_{}", i)});
    customers.rows.push_back({std::to_string(i), fmt::format("email_{}", i)});
    // Some tokens in more rows, and in the other table too.
    if (i % 1000 == 7) customers.rows.push_back({std::to_string(-i), fmt::format("email_{}", i)});
    if (i % 100 == 7) orders.rows.push_back({std::to_string(i), fmt::format("email_{}", i)});
  }
  customers.rows.push_back({"0", std::nullopt});
  dataset.tables = {customers, orders};
  dataset.identifiers = {{"customers", "Email"}, {"orders", "email"}};
  dataset.vault = FixtureVault{colvals, {}};
  testing::write_dataset(temp.path(), dataset);
  for (const char* file : {"vault.sqlite", "replica.sqlite"}) {
    fs::last_write_time(temp.path() / file,
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  const size_t kept_before = shared_row_count_cache().entries();
  auto db = sql::Database::open(temp.path() / "replica.sqlite", sql::kReadOnly);
  ASSERT_TRUE(db.has_value());
  auto rows_by_sql = [&](const std::string& token) {
    uint64_t rows = 0;
    for (const char* table : {"customers", "orders"}) {
      auto count =
          db->prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE CAST(email AS TEXT) = ?1", table));
      EXPECT_TRUE(count.has_value());
      EXPECT_TRUE(count->bind_text(1, token).has_value());
      EXPECT_TRUE(count->step().has_value());
      rows += static_cast<uint64_t>(count->column_int(0));
    }
    return rows;
  };
  for (std::string_view text : {"user1007@example.com", "email_2007", "user99999@example.org"}) {
    uint64_t left = 5;
    auto got = find_similar(temp.path(), "email", text, left);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(std::holds_alternative<Matches>(*got)) << text;
    const auto& matches = std::get<Matches>(*got).matches;
    ASSERT_EQ(matches.size(), kMaxMatches) << text;
    for (const SimilarMatch& match : matches) {
      EXPECT_EQ(match.rows, rows_by_sql(match.token)) << text << " " << match.token;
    }
    if (text == "user1007@example.com") {
      EXPECT_EQ(matches[0], (SimilarMatch{"email_1007", 1.0, 3}));
    }
  }
  EXPECT_EQ(shared_row_count_cache().entries(), kept_before);
}

TEST(VaultReading, AVanishedVaultIsReportedNotRecreated) {
  TempFolder temp;
  auto vault = temp.path() / "vault.sqlite";
  EXPECT_FALSE(read_column_values(vault).has_value());
  EXPECT_FALSE(read_token_values(vault).has_value());
  EXPECT_FALSE(std::filesystem::exists(vault));
}

TEST(VaultReading, RefusesCellsThatAreNotText) {
  TempFolder temp;
  auto vault = temp.path() / "vault.sqlite";
  testing::write_vault(vault, FixtureVault{{{"email", "a@x", "email_1"}}});
  {
    auto db = sql::Database::open(vault, sql::kReadWrite);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("INSERT INTO colvals VALUES ('email', x'00ff', 'email_2');"
                         "INSERT INTO tokens VALUES ('email_2', x'00ff');")
                    .has_value());
  }
  EXPECT_FALSE(read_column_values(vault).has_value());
  EXPECT_FALSE(read_token_values(vault).has_value());
}

TEST(VaultReading, DatasetWithoutVaultReadsEmpty) {
  TempFolder temp;
  auto columns = dataset_column_values(temp.path());
  ASSERT_TRUE(columns.has_value());
  EXPECT_TRUE(columns->empty());
  auto tokens = dataset_token_values(temp.path());
  ASSERT_TRUE(tokens.has_value());
  EXPECT_TRUE(tokens->empty());
}

TEST(VaultReading, GroupsColumnValuesInReadOrder) {
  TempFolder temp;
  auto vault = temp.path() / "vault.sqlite";
  testing::write_vault(vault, FixtureVault{{{"email", "b@x", "email_2"},
                                            {"name", "Ann", "name_1"},
                                            {"email", "a@x", "email_1"}},
                                           {{"id_1", "4711"}}});
  auto columns = read_column_values(vault);
  ASSERT_TRUE(columns.has_value()) << columns.error().joined();
  EXPECT_EQ(columns->keys(), (std::vector<std::string>{"email", "name"}));
  ASSERT_NE(columns->find("email"), nullptr);
  EXPECT_EQ(*columns->find("email"),
            (std::vector<ValueToken>{{"b@x", "email_2"}, {"a@x", "email_1"}}));
  auto tokens = read_token_values(vault);
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(tokens->size(), 4u);
  EXPECT_EQ(tokens->at("id_1"), "4711");
}

}  // namespace
}  // namespace kivo::store
