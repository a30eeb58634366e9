#include "store/token_finder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "store/cached_rewrite.hpp"
#include "store/similar.hpp"
#include "support/dataset_fixture.hpp"

namespace kivo::store {
namespace {

namespace fs = std::filesystem;
using testing::FixtureColumnValue;
using testing::FixtureDataset;
using testing::FixtureVault;
using testing::TempFolder;

// A vault changed an hour ago is read through its token finder; one dated
// an hour ahead counts as just changed, and has its columns read whole.
void date_vault(const fs::path& folder, bool settled) {
  fs::last_write_time(folder / "vault.sqlite",
                      fs::file_time_type::clock::now() + std::chrono::hours(settled ? -1 : 1));
}

std::string describe(const Result<SimilarOutcome>& outcome, uint64_t left) {
  if (!outcome) return "error: " + outcome.error().message();
  std::string out = fmt::format("left {}; kind {}", left, outcome->index());
  if (const auto* found = std::get_if<Matches>(&*outcome)) {
    for (const SimilarMatch& m : found->matches) {
      out += fmt::format("; {} {} {}", m.token, m.score, m.rows);
    }
  }
  return out;
}

// find_similar through the finder (built by the first call, kept for the
// second) against reading every column whole, for texts of every kind: the
// same outcomes, budgets and errors.
TEST(TokenFinderTest, FindsWhatReadingEveryColumnFinds) {
  struct Vault {
    std::string name;
    std::vector<FixtureColumnValue> colvals;
    std::vector<std::string> texts;
    std::vector<std::string> columns = {"name", "Email", "id"};
  };
  std::vector<Vault> vaults;
  // Keys whose rows interleave, a token in two columns under different
  // letter cases (with other values), a pair listed twice.
  vaults.push_back({"interleaved",
                    {{"email", "anna@example.com", "email_1"},
                     {"name", "Anna Schmidt", "name_1"},
                     {"email", "Anne Schmid", "NAME_1"},
                     {"name", "Jane Smith", "name_2"},
                     {"email", "jane@example.com", "email_2"},
                     {"name", "Jane Smith", "name_2"},
                     {"name", "Joe Miller", "Name_3"}},
                    {"name_1", "NAME_1", "Name_2", "name_3", "email_2", "EMAIL_2", "email_3",
                     "name_99", "Smith_12", "Jane Smith", "Joe", "Jo", "", "'anna'", "email_1x"}});
  // Large enough to be read in parts at once.
  Vault large{"large", {}, {"EMAIL_4", "name_69999", "Jane Person97", "email_70001"}, {"name"}};
  for (int i = 1; i <= 70'000; ++i) {
    large.colvals.push_back({i % 3 == 0 ? "name" : "email",
                             fmt::format("{} Person{}", i % 97 == 0 ? "Jane" : "Joe", i),
                             fmt::format("{}_{}", i % 3 == 0 ? "name" : "email", i)});
  }
  vaults.push_back(std::move(large));

  for (const Vault& vault : vaults) {
    TempFolder temp;
    const fs::path folder = temp.path() / vault.name;
    FixtureDataset dataset;
    dataset.tables = {{"customers",
                       {"id", "Name", "email"},
                       {{"1", "name_1", "email_1"}, {"2", "name_2", "email_2"}}}};
    dataset.identifiers = {{"customers", "Name"}, {"customers", "email"}};
    dataset.vault = FixtureVault{vault.colvals, {}};
    testing::write_dataset(folder, dataset);
    for (const std::string& column : vault.columns) {
      for (const std::string& text : vault.texts) {
        date_vault(folder, false);
        uint64_t left = 5;
        const std::string whole = describe(find_similar(folder, column, text, left), left);
        for (const bool after_query : {false, true}) {
          date_vault(folder, true);
          // A first query's pass over a large vault builds the finder.
          if (after_query) {
            ASSERT_TRUE(load_rewriter(shared_vault_cache(), folder, "SELECT 1").has_value());
          }
          for (const char* call : {"first", "kept"}) {
            uint64_t finder_left = 5;
            EXPECT_EQ(describe(find_similar(folder, column, text, finder_left), finder_left), whole)
                << vault.name << ", " << column << ", " << text << ": " << call
                << (after_query ? " after a query" : "");
          }
        }
        // The finder did answer.
        auto snapshot = VaultSnapshot::open(shared_vault_cache(), folder / "vault.sqlite");
        ASSERT_TRUE(snapshot.has_value());
        ASSERT_TRUE(find_with_token_finder(*snapshot, "name", text).has_value());
      }
    }
  }
}

// A first query keeps the keys and the finder of a vault read in parts, in
// its one pass; a small vault, or one damaged in any cell, keeps no finder.
TEST(TokenFinderTest, AFirstQueryOfALargeVaultBuildsTheFinder) {
  struct Case {
    const char* name;
    int rows;
    const char* damage;  // run on the written vault
    size_t want_entries;
  };
  const Case cases[] = {
      {"large", 70'000, "", 2},
      {"small", 100, "", 1},
      {"a value of a column not compared that is not UTF-8", 70'000,
       "UPDATE colvals SET value = CAST(x'ff61' AS TEXT) WHERE rowid = 50000", 1},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    FixtureDataset dataset;
    dataset.tables = {{"customers", {"id", "name"}, {{"1", "name_1"}}}};
    dataset.identifiers = {{"customers", "name"}};
    std::vector<FixtureColumnValue> colvals;
    for (int i = 1; i <= c.rows; ++i) {
      colvals.push_back({i % 2 ? "name" : "email", fmt::format("v{}", i), fmt::format("t_{}", i)});
    }
    dataset.vault = FixtureVault{colvals, {}};
    testing::write_dataset(temp.path(), dataset);
    if (*c.damage) {
      auto db = sql::Database::open(temp.path() / "vault.sqlite", sql::kReadWrite);
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE(db->exec(c.damage).has_value());
    }
    date_vault(temp.path(), true);
    VaultCache cache;
    auto rewriter = load_rewriter(cache, temp.path(), "SELECT 1");
    ASSERT_TRUE(rewriter.has_value()) << c.name;
    EXPECT_EQ(cache.entries(), c.want_entries) << c.name;
  }
}

TEST(TokenFinderTest, CandidatesHoldEveryCaseOfAToken) {
  TokenFinder finder({"a"}, {{TokenFinder::tag("name_7"), 9},
                             {TokenFinder::tag("NAME_7"), 4},
                             {TokenFinder::tag("name_8"), 5}});
  for (std::string_view text : {"name_7", "Name_7", "NAME_7"}) {
    auto found = finder.candidates(text);
    ASSERT_EQ(found.size(), 2u) << text;
    EXPECT_EQ(found[0].rowid, 4u);
    EXPECT_EQ(found[1].rowid, 9u);
  }
  EXPECT_EQ(TokenFinder::tag("name_7"), TokenFinder::tag("NAME_7"));
  EXPECT_NE(TokenFinder::tag("name_7"), TokenFinder::tag("name_7 "));
}

}  // namespace
}  // namespace kivo::store
