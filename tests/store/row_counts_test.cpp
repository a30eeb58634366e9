#include "store/row_counts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/scratch.hpp"

namespace kivo::store {
namespace {

namespace fs = std::filesystem;

const std::string kLongHead = "twenty bytes alike: ";

// Cells of every storage class, with texts that equal each other only
// under a collation (case, trailing spaces), numbers stored as text, blobs
// whose bytes spell a text, and long texts alike in their first bytes.
const std::vector<sql::SqlValue>& cell_pool() {
  static const std::vector<sql::SqlValue> pool = [] {
    std::vector<sql::SqlValue> out = {
        std::monostate{},
        int64_t{5},
        int64_t{-3},
        int64_t{1},
        5.0,
        0.5,
        std::string("5"),
        std::string("5.0"),
        std::string("1"),
        std::string("tok_1"),
        std::string("TOK_1"),
        std::string("tok_1 "),
        std::string("Tok_2"),
        std::string("tok_2"),
        std::string(""),
        std::string("Ärger"),
        std::string("ärger"),
        sql::Blob{"tok_1"},
        sql::Blob{std::string("tok\0", 4)},
        sql::Blob{"\xff\xfe"},
    };
    for (int i = 3; i <= 12; ++i) out.push_back(fmt::format("tok_{}", i));
    // Longer texts that share their first twenty bytes.
    for (const char* tail : {"x", "y", "yy", "Y"}) out.push_back(kLongHead + tail);
    return out;
  }();
  return pool;
}

// The texts counted: each text form of the pool, and some that no cell holds.
std::vector<std::string> counted_texts() {
  std::vector<std::string> texts = {"5",      "-3",      "1",        "5.0",    "0.5",
                                    "tok_1",  "TOK_1",   "tok_1 ",   "Tok_2",  "tok_2",
                                    "",       "Ärger",   "ärger",    "ÄRGER",  "tok_99",
                                    "absent", "missing", "\xff\xfe", "TOK_12", "tok_12"};
  texts.emplace_back("tok\0", 4);
  for (const char* tail : {"", "x", "y", "yy", "Y", "z"}) texts.push_back(kLongHead + tail);
  return texts;
}

struct Named {
  std::string table, column;
};

// Tables, a view, a column of each collation, and names SQL resolves
// differently from the schema (case, a column the table lacks).
const std::vector<Named> kColumns = {{"t", "id"},     {"t", "plain"},  {"t", "txt"},
                                     {"t", "num"},    {"t", "nocase"}, {"t", "rtrim"},
                                     {"t", "low"},    {"T", "PLAIN"},  {"v", "plain"},
                                     {"v", "nocase"}, {"e", "plain"},  {"t", "missing"}};

// A replica of `rows` generated rows; `utf16` writes its text as UTF-16.
void write_replica(const fs::path& file, uint32_t seed, int rows, bool utf16) {
  auto db = sql::Database::open(file, sql::kReadWrite | sql::kCreate);
  ASSERT_TRUE(db.has_value());
  if (utf16) {
    ASSERT_TRUE(db->exec("PRAGMA encoding = 'UTF-16le'").has_value());
  }
  ASSERT_TRUE(db->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, plain, txt TEXT, num INTEGER,"
                       " nocase TEXT COLLATE NOCASE, rtrim COLLATE RTRIM, low COLLATE binary);"
                       "CREATE VIEW v AS SELECT plain, nocase FROM t; CREATE TABLE e(plain);"
                       "BEGIN")
                  .has_value());
  auto insert = db->prepare("INSERT INTO t VALUES (NULL, ?1, ?2, ?3, ?1, ?1, ?4)");
  ASSERT_TRUE(insert.has_value());
  std::mt19937 random(seed);
  const auto& pool = cell_pool();
  for (int i = 0; i < rows; ++i) {
    ASSERT_TRUE(insert->reset().has_value());
    for (int p = 1; p <= 4; ++p) {
      ASSERT_TRUE(insert->bind(p, pool[random() % pool.size()]).has_value());
    }
    ASSERT_TRUE(insert->step().has_value());
  }
  ASSERT_TRUE(db->exec("COMMIT").has_value());
}

std::string answer(const Result<std::vector<uint64_t>>& counts) {
  if (!counts) return "error: " + counts.error().message();
  return fmt::format("{}", fmt::join(*counts, " "));
}

// Counted whole once and kept, against the count by SQL on every call, on
// replicas replaced one after another (some in UTF-16, one changed too
// recently to keep), each counted twice.
TEST(RowCounts, KeptCountsAnswerAsTheCountBySql) {
  kivo::testing::TempFolder folder;
  const fs::path replica = folder.path() / "replica.sqlite";
  std::vector<std::string> owned = counted_texts();
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  VaultCache cache;
  bool collation_mattered = false;
  for (int version = 0; version < 6; ++version) {
    SCOPED_TRACE(fmt::format("version {}", version));
    const fs::path next = folder.path() / "next.sqlite";
    write_replica(next, 100 + version, 200 + 50 * version, version % 3 == 2);
    fs::rename(next, replica);
    const bool recent = version == 4;
    if (!recent) {
      fs::last_write_time(replica,
                          fs::file_time_type::clock::now() - std::chrono::hours(version + 1));
    }
    for (int call = 0; call < 2; ++call) {
      auto items = FileItems::open(cache, replica);
      ASSERT_TRUE(items.has_value());
      auto db = sql::Database::open(replica, sql::kReadOnly);
      ASSERT_TRUE(db.has_value());
      RowCounter kept(std::move(items), *db);
      RowCounter by_sql(std::nullopt, *db);
      for (const Named& c : kColumns) {
        const std::string want = answer(by_sql.count_by_sql(c.table, c.column, texts));
        EXPECT_EQ(answer(kept.count(c.table, c.column, texts)), want) << c.table << "." << c.column;
        EXPECT_EQ(answer(kept.count(c.table, c.column, {})),
                  answer(by_sql.count_by_sql(c.table, c.column, {})))
            << c.table << "." << c.column;
      }
      // The NOCASE column holds the plain column's cells: the answers differ
      // where the collation counts, so bytes alone would not do for it.
      collation_mattered |= answer(by_sql.count_by_sql("t", "nocase", texts)) !=
                            answer(by_sql.count_by_sql("t", "plain", texts));
      // Kept: t's id, plain, txt, num and low, t's plain again as T.PLAIN, e's plain.
      const size_t want_entries = recent || version % 3 == 2 ? 0 : 7;
      EXPECT_EQ(cache.entries(), want_entries) << "call " << call;
    }
  }
  EXPECT_TRUE(collation_mattered);
}

// Counts that outgrow the cache's bound are dropped part-way and the texts
// counted by SQL: the same answers, nothing kept.
TEST(RowCounts, CountsBeyondTheBoundAnswerBySql) {
  kivo::testing::TempFolder folder;
  const fs::path replica = folder.path() / "replica.sqlite";
  write_replica(replica, 7, 300, false);
  fs::last_write_time(replica, fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::vector<std::string> owned = counted_texts();
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  VaultCache cache(4096);
  auto items = FileItems::open(cache, replica);
  ASSERT_TRUE(items.has_value());
  auto db = sql::Database::open(replica, sql::kReadOnly);
  ASSERT_TRUE(db.has_value());
  RowCounter kept(std::move(items), *db);
  EXPECT_EQ(answer(kept.count("t", "plain", texts)),
            answer(kept.count_by_sql("t", "plain", texts)));
  EXPECT_EQ(cache.entries(), 0u);
}

}  // namespace
}  // namespace kivo::store
