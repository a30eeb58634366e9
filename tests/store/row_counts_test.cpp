#include "store/row_counts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
// differently from the schema (case, a column the table lacks); tables
// with rowids far apart (the lowest and highest there are), without rowid,
// and with columns named as the rowid is.
const std::vector<Named> kColumns = {
    {"t", "id"},    {"t", "plain"},   {"t", "txt"},   {"t", "num"},   {"t", "nocase"},
    {"t", "rtrim"}, {"t", "low"},     {"T", "PLAIN"}, {"v", "plain"}, {"v", "nocase"},
    {"e", "plain"}, {"t", "missing"}, {"s", "plain"}, {"w", "plain"}, {"r", "plain"},
    {"q", "plain"}, {"q", "rowid"}};
// The columns above that are counted whole and kept.
constexpr size_t kKeptColumns = 12;

int64_t random64(std::mt19937& random) {
  return static_cast<int64_t>((uint64_t{random()} << 32) | random());
}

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
                       "CREATE TABLE s(plain); CREATE TABLE w(k PRIMARY KEY, plain) WITHOUT ROWID;"
                       "CREATE TABLE r(rowid, _rowid_, oid, plain); CREATE TABLE q(rowid, plain);"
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
  // s: rowids from the lowest to the highest, most of them far apart.
  auto spread = db->prepare("INSERT OR IGNORE INTO s(rowid, plain) VALUES (?1, ?2)");
  ASSERT_TRUE(spread.has_value());
  const int64_t ends[] = {INT64_MIN, INT64_MAX, -1, 0, 1};
  for (int i = 0; i < rows; ++i) {
    ASSERT_TRUE(spread->reset().has_value());
    const int64_t rowid =
        i < 5 ? ends[i] : (i % 2 ? static_cast<int64_t>(random() % 1000) : random64(random));
    ASSERT_TRUE(spread->bind_int(1, rowid).has_value());
    ASSERT_TRUE(spread->bind(2, pool[random() % pool.size()]).has_value());
    ASSERT_TRUE(spread->step().has_value());
  }
  ASSERT_TRUE(db->exec("INSERT INTO w SELECT id, plain FROM t; INSERT INTO r SELECT txt, num, low,"
                       " plain FROM t; INSERT INTO q SELECT txt, plain FROM t; COMMIT")
                  .has_value());
}

std::string answer(const Result<std::vector<uint64_t>>& counts) {
  if (!counts) return "error: " + counts.error().message();
  return fmt::format("{}", fmt::join(*counts, " "));
}

// Opens the replica again for each part of a count, and counts the parts opened.
RowCounter::OpenReplica opener(const fs::path& replica, size_t& opened) {
  return [&replica, &opened]() -> Result<sql::Database> {
    ++opened;
    return sql::Database::open(replica, sql::kReadOnly | sql::kNoMutex);
  };
}

// Counted whole once (in one pass, and in parts read at once) and kept,
// against the count by SQL on every call, on replicas replaced one after
// another (some in UTF-16, one changed too recently to keep), each counted
// twice.
TEST(RowCounts, KeptCountsAnswerAsTheCountBySql) {
  kivo::testing::TempFolder folder;
  const fs::path replica = folder.path() / "replica.sqlite";
  std::vector<std::string> owned = counted_texts();
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  VaultCache cache;
  // Counted in parts split into 2, 3 and 5 tables by the texts' hashes.
  constexpr size_t kParts[] = {2, 3, 5};
  std::vector<VaultCache> in_parts_caches(std::size(kParts));
  VaultCache ahead_cache;
  size_t parts_opened = 0;
  size_t apart_opened = 0;  // by the counts of the texts alone in parts
  // Kept: t's id, plain, txt, num and low, t's plain again as T.PLAIN,
  // e's plain, and the columns of s, w, r and q; nothing of a UTF-16
  // replica or of one changed too recently.
  auto want_entries_of = [](int version) {
    return version == 4 || version % 3 == 2 ? 0 : kKeptColumns;
  };
  bool collation_mattered = false;
  for (int version = 0; version < 6; ++version) {
    SCOPED_TRACE(fmt::format("version {}", version));
    const fs::path next = folder.path() / "next.sqlite";
    write_replica(next, 100 + version, 200 + 50 * version, version % 3 == 2);
    fs::rename(next, replica);
    // The recent one is dated an hour ahead: it counts as just changed
    // however long a loaded machine takes to reach its reads.
    const bool recent = version == 4;
    fs::last_write_time(replica, fs::file_time_type::clock::now() +
                                     std::chrono::hours(recent ? 1 : -(version + 1)));
    for (int call = 0; call < 2; ++call) {
      auto items = FileItems::open(cache, replica);
      ASSERT_TRUE(items.has_value());
      auto db = sql::Database::open(replica, sql::kReadOnly);
      ASSERT_TRUE(db.has_value());
      RowCounter kept(std::move(items), *db);
      RowCounter by_sql(std::nullopt, *db);
      std::vector<RowCounter> in_parts;
      for (size_t p = 0; p < std::size(kParts); ++p) {
        in_parts.emplace_back(FileItems::open(in_parts_caches[p], replica), *db,
                              opener(replica, parts_opened),
                              CountingParts{.from_rows = 1, .most = kParts[p]});
      }
      for (const Named& c : kColumns) {
        const std::string want = answer(by_sql.count_by_sql(c.table, c.column, texts));
        EXPECT_EQ(answer(kept.count(c.table, c.column, texts)), want) << c.table << "." << c.column;
        for (size_t p = 0; p < std::size(kParts); ++p) {
          EXPECT_EQ(answer(in_parts[p].count(c.table, c.column, texts)), want)
              << c.table << "." << c.column << " in " << kParts[p];
          RowCounter apart(FileItems::open(in_parts_caches[p], replica), *db,
                           opener(replica, apart_opened),
                           CountingParts{.from_rows = 1, .most = kParts[p]});
          EXPECT_EQ(answer(apart.count_apart(c.table, c.column, texts)), want)
              << c.table << "." << c.column << " apart in " << kParts[p];
        }
        EXPECT_EQ(answer(kept.count(c.table, c.column, {})),
                  answer(by_sql.count_by_sql(c.table, c.column, {})))
            << c.table << "." << c.column;
      }
      // Counted ahead by one counter (on the first call), then found by
      // another that counts nothing whole.
      if (call == 0) {
        RowCounter ahead(FileItems::open(ahead_cache, replica), *db, opener(replica, parts_opened),
                         {.from_rows = 1, .most = 3});
        EXPECT_TRUE(ahead.may_count_whole("t", "plain") || recent);
        for (const Named& c : kColumns) ahead.count_ahead(c.table, c.column);
      }
      size_t found_opened = 0;
      RowCounter found(FileItems::open(ahead_cache, replica), *db, opener(replica, found_opened),
                       {.from_rows = 1, .most = 3});
      for (const Named& c : kColumns) {
        EXPECT_EQ(answer(found.count(c.table, c.column, texts)),
                  answer(by_sql.count_by_sql(c.table, c.column, texts)))
            << c.table << "." << c.column;
      }
      EXPECT_EQ(found_opened, 0u);
      EXPECT_EQ(found.may_count_whole("t", "plain"), !recent && version % 3 == 2);
      EXPECT_EQ(ahead_cache.entries(), want_entries_of(version)) << "call " << call;
      // The NOCASE column holds the plain column's cells: the answers differ
      // where the collation counts, so bytes alone would not do for it.
      collation_mattered |= answer(by_sql.count_by_sql("t", "nocase", texts)) !=
                            answer(by_sql.count_by_sql("t", "plain", texts));
      const size_t want_entries = want_entries_of(version);
      EXPECT_EQ(cache.entries(), want_entries) << "call " << call;
      for (const VaultCache& in_parts_cache : in_parts_caches) {
        EXPECT_EQ(in_parts_cache.entries(), want_entries) << "call " << call;
      }
    }
  }
  EXPECT_TRUE(collation_mattered);
  // Counted in parts (in 2, 3 and 5, and ahead in 3): one connection less
  // than the parts per column of a table with rows and a rowid (t's five,
  // T.PLAIN, s's plain, q's two) in the three versions kept (UTF-8, settled).
  EXPECT_EQ(parts_opened, (1 + 2 + 4 + 2) * 9u * 3);
  // The texts alone counted in parts too, on every call of a version that
  // may be kept (in any encoding, the NOCASE column as well).
  EXPECT_GT(apart_opened, 0u);
}

// Counts that outgrow the cache's bound are dropped part-way and the texts
// counted by SQL: the same answers, and only the note that they did not fit
// is kept, so that a later call counts by SQL at once. The bound is passed
// by the cells the parts read, or only by the tables they are counted into
// (20,000 distinct short texts: the cells fit in twice the bound, their
// counts not in the bound).
TEST(RowCounts, CountsBeyondTheBoundAnswerBySql) {
  kivo::testing::TempFolder folder;
  const fs::path replica = folder.path() / "replica.sqlite";
  write_replica(replica, 7, 300, false);
  {
    auto db = sql::Database::open(replica, sql::kReadWrite);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("CREATE TABLE u (c TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                         "SELECT i + 1 FROM n WHERE i < 20000) INSERT INTO u SELECT "
                         "printf('c%07d', i) FROM n")
                    .has_value());
  }
  fs::last_write_time(replica, fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::vector<std::string> owned = counted_texts();
  owned.insert(owned.end(), {"c0000001", "c0020000", "c0019999", "c0000001 "});
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  struct Case {
    size_t bound;
    const char* table;
    const char* column;
  };
  for (const Case& c : {Case{4096, "t", "plain"}, Case{size_t{1} << 20, "u", "c"}}) {
    SCOPED_TRACE(c.table);
    VaultCache cache(c.bound);
    auto db = sql::Database::open(replica, sql::kReadOnly);
    ASSERT_TRUE(db.has_value());
    const std::string want =
        answer(RowCounter(std::nullopt, *db).count_by_sql(c.table, c.column, texts));
    size_t opened = 0;
    for (int call = 0; call < 3; ++call) {
      RowCounter kept(FileItems::open(cache, replica), *db, opener(replica, opened),
                      {.from_rows = 1, .most = 2});
      EXPECT_EQ(answer(kept.count(c.table, c.column, texts)), want) << "call " << call;
      EXPECT_EQ(cache.entries(), 1u);
      EXPECT_EQ(opened, 1u) << "call " << call;  // counted whole by the first call only
    }
  }
}

}  // namespace
}  // namespace kivo::store
