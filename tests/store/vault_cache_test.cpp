#include "store/vault_cache.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/ascii.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "store/cached_rewrite.hpp"
#include "store/dataset_files.hpp"
#include "store/rewrite.hpp"
#include "store/similar.hpp"
#include "support/dataset_fixture.hpp"
#include "support/scratch.hpp"

namespace kivo::store {
namespace {

namespace fs = std::filesystem;
using kivo::testing::FixtureColumnValue;
using kivo::testing::FixtureVault;
using kivo::testing::TempFolder;

// Dates the vault's last change `hours` back: the cache keeps only what it
// reads of a file that changed more than a second ago. Distinct ages give
// distinct identities to files written within one tick of the file clock.
// An age of 0 dates it an hour ahead instead, so that it still counts as
// just changed however long a loaded machine takes to reach the read.
void settle(const fs::path& file, int hours) {
  fs::last_write_time(
      file, fs::file_time_type::clock::now() - std::chrono::hours(hours == 0 ? -1 : hours));
}

class VaultCacheTest : public ::testing::Test {
 protected:
  fs::path vault() const { return folder_.path() / "vault.sqlite"; }
  void write(const std::vector<FixtureColumnValue>& colvals, int age = 10) {
    kivo::testing::write_vault(vault(), FixtureVault{colvals, {}});
    settle(vault(), age);
  }
  // The rewrite of `sql` by the cached rewriter, with a budget of 20.
  std::string rewrite(VaultCache& cache, std::string_view sql) {
    auto rewriter = load_rewriter(cache, folder_.path(), sql);
    if (!rewriter) return "error: " + rewriter.error().message();
    uint64_t left = 20;
    auto result = rewrite_sql(*rewriter, sql, left);
    if (!result) return "error: " + result.error().message();
    return result->sql;
  }

  TempFolder folder_;
};

const std::vector<FixtureColumnValue> kPeople = {{"email", "mira@example.org", "email_1"},
                                                 {"first_name", "Mira", "first_name_1"},
                                                 {"email", "tomas@example.org", "email_2"}};

TEST_F(VaultCacheTest, ReadsOnlyTheColumnsATextCanName) {
  write(kPeople);
  VaultCache cache;
  EXPECT_EQ(rewrite(cache, "SELECT 1"), "SELECT 1");
  EXPECT_EQ(cache.entries(), 1u);  // the column keys alone
  EXPECT_EQ(rewrite(cache, "SELECT * FROM p WHERE EMAIL = 'Mira@example.org'"),
            "SELECT * FROM p WHERE EMAIL IN ('email_1')");
  EXPECT_EQ(cache.entries(), 2u);
  EXPECT_EQ(rewrite(cache, "SELECT * FROM p WHERE email = 'tomas@example.org'"),
            "SELECT * FROM p WHERE email IN ('email_2')");
  EXPECT_EQ(cache.entries(), 2u);  // read once, kept
}

TEST_F(VaultCacheTest, KeepsNothingOfAVaultChangedWithinTheLastSecond) {
  write(kPeople, 0);
  VaultCache cache;
  EXPECT_EQ(rewrite(cache, "SELECT * FROM p WHERE email = 'tomas@example.org'"),
            "SELECT * FROM p WHERE email IN ('email_2')");
  EXPECT_EQ(cache.entries(), 0u);
}

TEST_F(VaultCacheTest, ReadsAReplacedVaultAfreshAndDropsTheOldOne) {
  write(kPeople, 10);
  VaultCache cache;
  EXPECT_EQ(rewrite(cache, "SELECT * FROM p WHERE email = 'tomas@example.org'"),
            "SELECT * FROM p WHERE email IN ('email_2')");
  write({{"email", "tomas@example.org", "email_7"}}, 11);
  EXPECT_EQ(rewrite(cache, "SELECT * FROM p WHERE email = 'tomas@example.org'"),
            "SELECT * FROM p WHERE email IN ('email_7')");
  EXPECT_EQ(cache.entries(), 2u);  // keys and email of the new file only
}

TEST_F(VaultCacheTest, DropsTheLeastRecentlyUsedColumnPastItsBound) {
  std::vector<FixtureColumnValue> colvals;
  for (int i = 0; i < 200; ++i) {
    colvals.push_back({"email", "someone" + std::to_string(i) + "@example.org", "email_1"});
    colvals.push_back({"city", "a town of some length " + std::to_string(i), "city_1"});
  }
  write(colvals);
  VaultCache probe;
  ASSERT_NE(rewrite(probe, "email = 'x' AND city = 'y'").find("IN"), std::string::npos);
  const size_t both = probe.bytes();
  // Room for the keys and one column (with its index), not for both.
  VaultCache cache(both * 3 / 4);
  rewrite(cache, "email = 'x'");
  EXPECT_EQ(cache.entries(), 2u);
  rewrite(cache, "city = 'x'");
  EXPECT_LE(cache.bytes(), both * 3 / 4);
  EXPECT_EQ(cache.entries(), 2u);  // email went, the keys were used since
}

TEST(KeysNamedIn, FindsKeysAsTheRulesCaseInsensitivityDoes) {
  const std::vector<std::string> keys = {"first_name", "name", "email", "sku", "straße"};
  struct Case {
    std::string sql;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"SELECT 1", {}},
      {"SELECT * FROM t WHERE EMAIL = 'x'", {"email"}},
      {"first_name = 'Mira'", {"first_name", "name"}},
      {"S\u212AU = 'x'", {"sku"}},   // the Kelvin sign pairs with "k"
      {"\u017Fku = 'x'", {"sku"}},   // the long s pairs with "s"
      {"STRAẞE = 'x'", {"straße"}},  // capital sharp s
      {"STRASSE = 'x'", {}},         // no match of ß against two letters
      // Only a column followed by an operator of the rules is compared.
      {"SELECT email, first_name FROM t ORDER BY email", {}},
      {"SELECT * FROM t WHERE email < 'x' OR sku IS NULL OR name BETWEEN 1 AND 2", {}},
      {"lower(TRIM( [Email] ) )\n not  in ('x')", {"email"}},
      {"t.\"sku\"<>'x' OR first_name like '%a%' OR email == 1",
       {"first_name", "name", "email", "sku"}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys_named_in(keys, c.sql), c.want) << c.sql;
}

// Conditions on pseudonymized columns and others, in every form the rules
// know and a few they refuse, joined into statements.
class SqlGenerator {
 public:
  std::string next() {
    std::string sql = choose({"SELECT * FROM t WHERE ", "SELECT email FROM t WHERE ", ""});
    for (int n = pick(1, 3); n > 0; --n) {
      if (n < 3) sql += choose({" AND ", " OR ", " AND NOT ", ", "});
      sql += condition();
    }
    return sql;
  }

 private:
  std::string condition() {
    std::string column = choose({"email", "EMAIL", "first_name", "First_Name", "name", "city",
                                 "sku", "S\u212AU", "\u017Fku", "straße", "STRAẞE", "nickname"});
    column = choose({"", "", "t.", "\"t\"."}) + choose({"", "", "\"", "["}) + column +
             choose({"", "", "\"", "]"});
    int wrappers = pick(0, 2);
    for (int i = 0; i < wrappers; ++i)
      column = choose({"LOWER(", "upper(", "TRIM( "}) + column + ")";
    switch (pick(0, 4)) {
      case 0:
        return column + choose({" = ", "<>", " != ", "=="}) + value();
      case 1:
        return column + choose({" IN (", " not in ("}) + value() + ", " + value() + ")";
      case 2:
        return column + choose({" LIKE ", " NOT LIKE "}) +
               choose({"'%ira%'", "'mi%'", "'%example.org'", "'_om%'", "'%'", "'a%b'"});
      case 3:
        return value() + " = " + column;  // a literal on the left stays
      default:
        return column + " IS NULL";
    }
  }

  std::string value() {
    return choose({"'Mira'", "'mira '", "'MIRA'", "'tomas@example.org'", "'O''Brien'", "'Åsa'",
                   "'nobody'", "12", "'12'", "'straße'", "'Zoë'"});
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::string choose(const std::vector<std::string>& options) {
    return options[static_cast<size_t>(pick(0, static_cast<int>(options.size()) - 1))];
  }

  std::mt19937 random_{7103};
};

// A vault of some of the keys above, values in several spellings.
std::vector<FixtureColumnValue> generated_vault(std::mt19937& random) {
  const std::vector<std::string> keys = {"email", "first_name", "name", "sku", "straße", "city"};
  const std::vector<std::string> values = {"Mira",   "MIRA ",   "mira", "tomas@example.org",
                                           "Tomas",  "O'Brien", "Åsa",  "12",
                                           "straße", "Zoë",     "a%b",  "mira@example.org"};
  std::vector<FixtureColumnValue> colvals;
  for (int n = std::uniform_int_distribution<int>(0, 40)(random); n > 0; --n) {
    const std::string& key = keys[random() % keys.size()];
    colvals.push_back(
        {key, values[random() % values.size()], key + "_" + std::to_string(random() % 9 + 1)});
  }
  return colvals;
}

// The cached rewriter against one built from the whole vault, read afresh,
// over vaults replaced between calls, with a cache that holds everything and
// one so small that it drops columns all the time.
TEST_F(VaultCacheTest, SameAsAFreshRewriterAlsoAfterTheVaultIsReplaced) {
  std::mt19937 random(20261214);
  SqlGenerator generator;
  VaultCache roomy;
  VaultCache tiny(2048);
  uint64_t rewritten = 0;
  for (int version = 0; version < 8; ++version) {
    write(generated_vault(random), 10 + version);
    auto all = read_column_values(vault());
    ASSERT_TRUE(all.has_value()) << all.error().message();
    const Rewriter fresh = build_rewriter(*all);
    for (int i = 0; i < 120; ++i) {
      const std::string sql = generator.next();
      uint64_t want_left = static_cast<uint64_t>(i % 3);
      auto want = rewrite_sql(fresh, sql, want_left);
      ASSERT_TRUE(want.has_value()) << sql;
      for (VaultCache* cache : {&roomy, &tiny}) {
        auto rewriter = load_rewriter(*cache, folder_.path(), sql);
        ASSERT_TRUE(rewriter.has_value()) << rewriter.error().message();
        uint64_t left = static_cast<uint64_t>(i % 3);
        auto got = rewrite_sql(*rewriter, sql, left);
        ASSERT_TRUE(got.has_value()) << sql;
        ASSERT_EQ(*got, *want) << "version " << version << ": " << sql;
        ASSERT_EQ(left, want_left) << sql;
      }
      rewritten += want->rewritten;
    }
  }
  EXPECT_GT(rewritten, 500u);  // the texts do exercise the rules
  EXPECT_GT(roomy.entries(), 1u);
}

// The pruned search against scoring every candidate, on generated columns
// (the last one large enough to be scored in parts): the same best matches,
// and the same matches at or above the threshold.
TEST(BestCandidates, SameAsTheBestOfScoringEveryCandidate) {
  std::mt19937 random(4242);
  const std::string letters[] = {"a", "e", "i", "o", "n", "r", "s", "t",
                                 "M", "Ö", "é", "ß", "İ", " ", "-"};
  auto word = [&](int low, int high) {
    std::string out;
    for (int n = std::uniform_int_distribution<int>(low, high)(random); n > 0; --n)
      out += letters[random() % std::size(letters)];
    return out;
  };
  size_t kept = 0, cut = 0;
  constexpr int kRounds = 201;
  for (int round = 0; round < kRounds; ++round) {
    const bool large = round == kRounds - 1;
    const int size = large ? (1 << 16) + 5 : std::uniform_int_distribution<int>(0, 300)(random);
    const int tokens = large ? 60'000 : 250;
    std::vector<ValueToken> pairs;
    for (int n = size; n > 0; --n) {
      // Few distinct tokens: repeated tokens, some with another value.
      pairs.push_back({word(0, 12), "v_" + std::to_string(random() % tokens)});
    }
    const VaultColumn column(pairs);
    for (int q = 0; q < (large ? 3 : 5); ++q) {
      const std::string query = word(large ? 4 : 0, 10);
      const std::string excluded = "v_" + std::to_string(random() % tokens);
      const std::string* exclude = q % 2 ? &excluded : nullptr;
      auto every = score_candidates(pairs, query, exclude);
      const size_t at_threshold = std::count_if(every.begin(), every.end(), [](const auto& m) {
        return m.score >= kSimilarityThreshold;
      });
      if (at_threshold > kMaxMatches) ++cut;
      auto want = best_matches(std::move(every));
      kept += want.size();
      ASSERT_EQ(best_candidates(column, query, exclude), want) << query;
    }
  }
  EXPECT_GT(kept, 200u);  // matches were found
  EXPECT_GT(cut, 20u);    // and often more than the answer holds
}

// The forms of a column large enough to be built in parts against each
// pair lowered alone, with ASCII and other values and repeated tokens.
TEST(LowerValuesTest, SameAsLoweringEachPairAlone) {
  // Many repeated tokens; then every token distinct, so that the tables of
  // the tokens' shares grow past the size they start with.
  struct Case {
    size_t pairs;
    size_t tokens;  // drawn from this many, or 0: each pair its own
  };
  for (const Case c : {Case{(size_t{1} << 17) + 3, 90'000}, Case{(size_t{1} << 16) + 5, 0}}) {
    SCOPED_TRACE(c.pairs);
    std::mt19937 random(2112);
    const std::string pieces[] = {"Anna", "BO", "é", "ÖSTER", "İ", "ΣΑΣ", "x-y", " ", "ß", "Q"};
    ColumnPairs pairs;
    for (size_t i = 0; i < c.pairs; ++i) {
      std::string value;
      for (int n = static_cast<int>(random() % 4); n >= 0; --n) value += pieces[random() % 10];
      pairs.add(value, fmt::format("t_{}", c.tokens ? random() % c.tokens : i));
    }
    const LoweredValues forms = lower_values(pairs);
    ASSERT_EQ(forms.chars.size(), pairs.size());
    ASSERT_EQ(forms.first_of_token.size(), pairs.size());
    std::unordered_set<std::string_view> seen;
    size_t ascii = 0, unchanged = 0, repeated = 0;
    LoweredValues::Reader lowered(forms, pairs, 0);
    // Read from the middle too, as a part of the scoring starts there.
    LoweredValues::Reader from_middle(forms, pairs, pairs.size() / 2);
    for (size_t i = 0; i < pairs.size(); ++i) {
      const std::string want = unicode::to_lower(pairs[i].value);
      ASSERT_EQ(lowered.next(), want) << i;
      if (i >= pairs.size() / 2) {
        ASSERT_EQ(from_middle.next(), want) << i;
      }
      ASSERT_EQ(forms.characters(i), utf8::length(want)) << i;
      const bool first = seen.insert(pairs[i].token).second;
      ASSERT_EQ(forms.first_of_token[i], first) << i;
      ascii += is_ascii(pairs[i].value);
      unchanged += want == pairs[i].value;
      repeated += !first;
    }
    EXPECT_GT(ascii, pairs.size() / 10);  // both ways of lowering were taken
    EXPECT_LT(ascii, pairs.size() / 2);
    EXPECT_GT(unchanged, pairs.size() / 100);  // values that lowering leaves as they are
    EXPECT_EQ(repeated > pairs.size() / 4, c.tokens != 0);
  }
}

// A column large enough to be read in parts, its rows among other
// columns' rows, read through the cache as the whole read gives it; and
// with a damaged value, the same error.
TEST_F(VaultCacheTest, ColumnReadInPartsIsTheWholeRead) {
  std::mt19937 random(515);
  std::vector<FixtureColumnValue> colvals;
  for (size_t i = 0; i < 90'000; ++i) {
    const std::string key = random() % 4 ? "email" : (random() % 2 ? "city" : "name");
    std::string value(random() % 3 ? 6 + random() % 20 : 200 + random() % 300, 'a');
    value += fmt::format("{}@example.org", i);
    colvals.push_back({key, value, fmt::format("{}_{}", key, i)});
  }
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    if (damaged) {
      size_t at = 45'000;
      while (colvals[at].col != "email") ++at;
      colvals[at].value = "bad \xff byte";
    }
    write(colvals, damaged ? 20 : 10);
    auto reader = VaultReader::open(vault());
    ASSERT_TRUE(reader.has_value());
    VaultCache cache;
    auto snapshot = VaultSnapshot::open(cache, vault());
    ASSERT_TRUE(snapshot.has_value());
    for (const char* key : {"email", "city"}) {
      auto want = reader->column(key);
      auto got = snapshot->column(key);
      ASSERT_EQ(got.has_value(), want.has_value()) << key;
      if (!want) {
        EXPECT_EQ(got.error().message(), want.error().message()) << key;
        continue;
      }
      const ColumnPairs& pairs = (*got)->pairs();
      ASSERT_EQ(pairs.size(), want->size()) << key;
      for (size_t i = 0; i < pairs.size(); ++i) {
        ASSERT_EQ(pairs[i].value, (*want)[i].value) << key << " " << i;
        ASSERT_EQ(pairs[i].token, (*want)[i].token) << key << " " << i;
      }
    }
    EXPECT_EQ(cache.entries(), damaged ? 1u : 2u);
  }
}

// The keys and wanted columns of a vault large enough to be read in parts
// against one pass over it: sound, and damaged in each way a pass finds;
// read by columns() alone, and after a read ahead of every column (which
// reads nothing where a part meets a fault, so that columns() fails as the
// pass does).
TEST_F(VaultCacheTest, KeysReadInPartsAreThoseOfOnePass) {
  std::mt19937 random(616);
  std::vector<FixtureColumnValue> colvals;
  for (size_t i = 0; i < 80'000; ++i) {
    std::string key = random() % 3 ? "email" : "name";
    if (i == 41'000 || i == 41'001) key = "Middle";  // first met in a later part
    if (i == 79'000) key = "late";
    colvals.push_back({key, fmt::format("v{}", i), fmt::format("{}_{}", key, i)});
  }
  struct Case {
    const char* name;
    const char* damage;  // run on the written vault
  };
  const Case cases[] = {
      {"sound", ""},
      {"a value that is not text", "UPDATE colvals SET value = x'00ff' WHERE rowid = 70000"},
      {"a key that is not UTF-8",
       "UPDATE colvals SET col = CAST(x'ff61' AS TEXT) WHERE rowid = 30000"},
      {"an e-mail that is not UTF-8",
       "UPDATE colvals SET value = CAST(x'ff61' AS TEXT) WHERE rowid ="
       " (SELECT min(rowid) FROM colvals WHERE col = 'email' AND rowid > 50000)"},
  };
  // Which keys a call wants: none, one in every part, those met in one
  // part only with one in every part, all.
  const std::vector<std::vector<std::string>> wanted_keys = {
      {}, {"email"}, {"Middle", "late", "name"}, {"email", "name", "Middle", "late"}};
  int age = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::testing::write_vault(vault(), FixtureVault{colvals, {}});
    if (*c.damage) {
      auto db = sql::Database::open(vault(), sql::kReadWrite);
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE(db->exec(c.damage).has_value());
    }
    settle(vault(), age++);
    for (const auto& keys : wanted_keys) {
      for (const bool ahead : {false, true}) {
        SCOPED_TRACE(fmt::format("{} wanted, {}", fmt::join(keys, " "), ahead ? "ahead" : "alone"));
        auto wanted = [&](std::string_view key) {
          return std::find(keys.begin(), keys.end(), key) != keys.end();
        };
        auto reader = VaultReader::open(vault());
        ASSERT_TRUE(reader.has_value());
        auto want = reader->scan(wanted);
        VaultCache cache;
        auto snapshot = VaultSnapshot::open(cache, vault());
        ASSERT_TRUE(snapshot.has_value());
        if (ahead) snapshot->read_ahead([](std::string_view) { return true; });
        std::vector<std::string> delivered;
        auto got = snapshot->columns(
            wanted, [&](const NamedColumn& column) { delivered.push_back(column.first); });
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!want) {
          EXPECT_EQ(got.error().message(), want.error().message());
          continue;
        }
        EXPECT_EQ(*got->keys, want->keys);
        ASSERT_EQ(got->picked.size(), want->columns.size());
        EXPECT_EQ(delivered.size(), want->columns.size());
        for (size_t k = 0; k < want->columns.size(); ++k) {
          const ColumnPairs& pairs = got->picked[k].second->pairs();
          const ColumnPairs& whole = want->columns[k].second;
          ASSERT_EQ(got->picked[k].first, want->columns[k].first);
          EXPECT_EQ(delivered[k], want->columns[k].first);
          ASSERT_EQ(pairs.size(), whole.size());
          for (size_t i = 0; i < pairs.size(); ++i) {
            ASSERT_EQ(pairs[i].value, whole[i].value) << i;
            ASSERT_EQ(pairs[i].token, whole[i].token) << i;
          }
        }
        // The keys and the columns read were kept; a read ahead that met
        // a fault read nothing.
        EXPECT_EQ(cache.entries(), 1 + (ahead && !*c.damage ? 4 : keys.size()));
      }
    }
  }
}

// The index of a column large enough to be built in parts (and to fill text
// and span blocks of every size) against a pass over every pair, for texts the column holds (in
// other case and spacing) and texts it does not.
TEST(ComparableIndexTest, FindsWhatAPassOverThePairsFinds) {
  std::mt19937 random(77);
  const std::string forms[] = {"anna", "ANNA", " Anna ", "äsa", "ÄSA", "bo", "Bo\t"};
  ColumnPairs pairs;
  std::vector<std::string> values;
  for (size_t i = 0; i < 3 * (size_t{1} << 16) + 7; ++i) {
    values.push_back(fmt::format("{}{}", forms[random() % std::size(forms)], random() % 20'000));
    pairs.add(values.back(), fmt::format("t_{}", i));
  }
  // Blocks of every size were filled: the pairs read back as added.
  ASSERT_EQ(pairs.size(), values.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_EQ(pairs[i].value, values[i]) << i;
    ASSERT_EQ(pairs[i].token, fmt::format("t_{}", i)) << i;
  }
  const ComparableIndex index(pairs);
  WantedTexts wanted;
  for (int i = 0; i < 200; ++i) {
    wanted.insert(comparable(values[random() % values.size()]));
    wanted.insert(fmt::format("anna{}", 20'000 + i));  // held by no pair
  }
  std::vector<std::string_view> want;
  WantedTexts held;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!wanted.contains(comparable(pairs[i].value))) continue;
    want.push_back(pairs[i].token);
    held.insert(comparable(pairs[i].value));
  }
  EXPECT_GT(want.size(), 200u);
  EXPECT_EQ(index.tokens(wanted), want);
  EXPECT_LT(held.size(), wanted.size());
  for (const std::string& text : wanted) EXPECT_EQ(index.holds(text), held.contains(text)) << text;
}

}  // namespace
}  // namespace kivo::store
