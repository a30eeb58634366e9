#include "store/export.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "platform/system.hpp"
#include "store/token_memo.hpp"
#include "store/vault_cache.hpp"
#include "support/kivo_home.hpp"

namespace kivo::store {
namespace {

using testing::FixtureDataset;
using testing::FixtureVault;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// "2025-03-07 14:25:01" -> "2025-03-07_142501": the file name's form of the
// record's time.
std::string stamp_of(const std::string& time) {
  return time.substr(0, 10) + "_" + time.substr(11, 2) + time.substr(14, 2) + time.substr(17, 2);
}

// The stamps of this second and the next minute's, for names taken in
// advance (a loaded machine may take seconds to reach the export).
std::vector<std::string> coming_stamps() {
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> stamps;
  for (int s = 0; s < 60; ++s) {
    stamps.push_back(platform::local_time("%Y-%m-%d_%H%M%S", now + std::chrono::seconds(s)));
  }
  return stamps;
}

TEST(TitleSlug, KeepsLettersAndDigitsJoinedBySingleDashes) {
  struct Case {
    std::string title, want;
  };
  const Case cases[] = {
      {"Customers in Berlin (2024)!", "Customers-in-Berlin-2024"},
      {"?!. ,;", "result"},
      {"", "result"},
      {"Bücher über Äpfel", "Bücher-über-Äpfel"},
      {"  --a--b--  ", "a-b"},
      {"Σ ٣ Ⅻ", "Σ-٣-Ⅻ"},  // alphabetic or numeric in Unicode's sense
      {std::string(70, 'x'), std::string(60, 'x')},
      {std::string(59, 'x') + " tail", std::string(59, 'x') + "-"},
      {std::string(58, 'x') + " tail", std::string(58, 'x') + "-t"},
  };
  for (const Case& c : cases) EXPECT_EQ(title_slug(c.title), c.want) << c.title;
}

TEST(SerializeExportRecord, WritesOneCompactLineInKeyOrder) {
  ExportRecord record{
      .time = "2025-03-07 14:25:01",
      .dataset = "shop",
      .title = "say \"hi\"\\ tab\t bell\x07 Ä",
      .file = "C:\\exports\\shop\\a.csv",
      .columns = {"id", "e-mail"},
      .rows = 3,
      .truncated = false,
  };
  EXPECT_EQ(
      serialize_export_record(record),
      R"({"time":"2025-03-07 14:25:01","dataset":"shop","title":"say \"hi\"\\ tab\t bell\u0007 Ä",)"
      R"("file":"C:\\exports\\shop\\a.csv","rows":3,"columns":["id","e-mail"],"truncated":false})");

  record = {.title = "bad \xff byte", .truncated = true};
  EXPECT_EQ(serialize_export_record(record),
            "{\"time\":\"\",\"dataset\":\"\",\"title\":\"bad \xEF\xBF\xBD byte\",\"file\":\"\","
            "\"rows\":0,\"columns\":[],\"truncated\":true}");
}

class Export : public testing::KivoHomeTest {
 protected:
  void SetUp() override {
    FixtureDataset letters;
    letters.tables = {{"letters",
                       {"id", "body"},
                       {{"1", "name_3"},
                        {"2", "Dear name_3, see email_12."},
                        {"3", "abc_7"},
                        {"4", "NAME_3"},
                        {"5", "name_3_4"},
                        {"6", std::nullopt},
                        {"7", "name_3x (name_3)"}}}};
    letters.identifiers = {{"letters", "body"}};
    letters.vault = FixtureVault{{{"name", "Joe Miller", "name_3"}},
                                 {{"email_12", "joe@example.com"}, {"abc_8", "not used"}}};
    write("shop", letters);
  }

  std::filesystem::path folder() const { return dataset("shop"); }
  std::filesystem::path exports() const { return data() / "exports"; }

  ExportRecord run(std::string_view sql, std::string_view title = "Letters") {
    auto record = export_query(folder(), sql, title);
    EXPECT_TRUE(record.has_value()) << (record ? "" : record.error().joined());
    return record ? *record : ExportRecord{};
  }
  std::string csv(std::string_view sql) { return read_file(run(sql).file); }
};

TEST_F(Export, NamesTheFileByTheInstantAndTheTitle) {
  ExportRecord record = run("SELECT id FROM letters WHERE id = '1'", "Customers in Berlin (2024)!");
  ASSERT_EQ(record.time.size(), 19u);
  std::string name = stamp_of(record.time) + "-Customers-in-Berlin-2024.csv";
  EXPECT_EQ(record.file, (exports() / "shop" / name).string());
  EXPECT_EQ(record.dataset, "shop");
  EXPECT_EQ(record.title, "Customers in Berlin (2024)!");
  EXPECT_EQ(record.columns, std::vector<std::string>{"id"});
  EXPECT_EQ(record.rows, 1u);
  EXPECT_FALSE(record.truncated);
  EXPECT_EQ(folder_entries(exports() / "shop"), std::vector<std::string>{name});
}

TEST_F(Export, QuotesOnlyFieldsThatNeedIt) {
  EXPECT_EQ(csv("SELECT 'a,b' AS \"x,y\", 'say \"hi\"' AS b, 'two' || char(10) || 'lines' AS c, "
                "'cr' || char(13) AS d, '   ' AS e, 'plain' AS f, '' AS g"),
            std::string(kBom) +
                "\"x,y\",b,c,d,e,f,g\n"
                "\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\r\",   ,plain,\n");
}

TEST_F(Export, WritesARecordOfOneEmptyFieldAsTwoQuotes) {
  EXPECT_EQ(csv("SELECT NULL AS v UNION ALL SELECT '' UNION ALL SELECT ' '"),
            std::string(kBom) + "v\n\"\"\n\"\"\n \n");
}

TEST_F(Export, WritesOtherCellsInTheirTextForm) {
  EXPECT_EQ(csv("SELECT NULL AS a, 42 AS b, x'010203' AS c, 1.5 AS d, -7 AS e"),
            std::string(kBom) + "a,b,c,d,e\n,42,<3 bytes>,1.5,-7\n");
}

TEST_F(Export, PutsRealValuesInPlaceOfKnownTokens) {
  EXPECT_EQ(csv("SELECT body FROM letters ORDER BY CAST(id AS INTEGER)"),
            std::string(kBom) +
                "body\n"
                "Joe Miller\n"
                "\"Dear Joe Miller, see joe@example.com.\"\n"
                "abc_7\n"
                "NAME_3\n"
                "name_3_4\n"
                "\"\"\n"
                "name_3x (Joe Miller)\n");
}

// One text in many cells, with cells of other types between them: each
// text cell gets the value of its own text.
TEST_F(Export, GivesEveryCellOfOneTokenItsValue) {
  EXPECT_EQ(csv("SELECT 'name_3' AS a, 1 AS n, body AS b, NULL AS z FROM letters "
                "WHERE id IN ('1', '3', '4') ORDER BY id"),
            std::string(kBom) +
                "a,n,b,z\n"
                "Joe Miller,1,Joe Miller,\n"
                "Joe Miller,1,abc_7,\n"
                "Joe Miller,1,NAME_3,\n");
}

// A result large enough to be written in parts at once gives the CSV one
// writer gives, also when a cell holding tokens inside (looked up in row
// order by one thread) sits in its first or last row, or nowhere.
TEST_F(Export, WritesALargeResultAsOneWriterWould) {
  constexpr int kRows = 40000;  // with three columns, enough cells for parts
  for (int inside : {0, 1, kRows}) {
    SCOPED_TRACE(inside);
    const std::string sql = fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "SELECT i, CASE i % 5 WHEN 0 THEN 'name_3' WHEN 1 THEN 'a,b \"c\"' WHEN 2 THEN NULL "
        "WHEN 3 THEN x'0102' ELSE 'abc_7' END AS v, "
        "CASE i WHEN {1} THEN 'Dear name_3, see email_12.' ELSE 'x' || char(10) END AS w FROM n",
        kRows, inside);
    std::string want = std::string(kBom) + "i,v,w\n";
    const char* values[] = {"Joe Miller", "\"a,b \"\"c\"\"\"", "", "<2 bytes>", "abc_7"};
    for (int i = 1; i <= kRows; ++i) {
      want += fmt::format("{},{},{}\n", i, values[i % 5],
                          i == inside ? "\"Dear Joe Miller, see joe@example.com.\"" : "\"x\n\"");
    }
    const std::string got = csv(sql);
    const size_t differs = static_cast<size_t>(
        std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    EXPECT_TRUE(got == want) << "first difference at byte " << differs << ": "
                             << got.substr(differs, 40) << " | " << want.substr(differs, 40);
  }
}

// Of two damaged tokens in one result, the first in byte order is reported,
// whichever row holds it and whichever row of the vault. Of two inside free
// text without an original (put back before the CSV is written in parts),
// the one in the earlier row is.
TEST_F(Export, ReportsTheFirstDamagedTokenInByteOrder) {
  struct Case {
    std::string email_12, name_3, want, inside;
  };
  const std::string not_utf8 = "CAST(x'ff41' AS TEXT)";
  const std::string not_text = "vault column value holds a value that is not text";
  const Case cases[] = {
      {"x'2a'", not_utf8, not_text, "text is not valid UTF-8"},
      {not_utf8, "x'2a'", "text is not valid UTF-8", not_text},
  };
  const std::string inside =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
      "SELECT i, CASE i WHEN 7 THEN 'Dear name_3.' WHEN 39000 THEN 'see email_12' "
      "ELSE 'x' END AS a, 'abc_7' AS b FROM n";
  for (const Case& c : cases) {
    {
      auto db = sql::Database::open(folder() / "vault.sqlite", sql::kReadWrite);
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE(db->exec(fmt::format("UPDATE tokens SET value = {} WHERE token = 'email_12';"
                                       "UPDATE tokens SET value = {} WHERE token = 'name_3'",
                                       c.email_12, c.name_3))
                      .has_value());
    }
    // Whether the tokens are searched one by one or read in one pass.
    for (TokenReads reads : {TokenReads::kSearches, TokenReads::kPass}) {
      for (const auto& [sql, want] :
           {std::pair<std::string, std::string>(
                "SELECT column1 AS a FROM (VALUES ('name_3'), ('x'), ('email_12'))", c.want),
            std::pair(inside, c.inside)}) {
        VaultCache cache;
        auto record = export_query(cache, folder(), sql, "Damaged", reads);
        ASSERT_FALSE(record.has_value());
        EXPECT_EQ(record.error().message(), want) << sql;
      }
    }
  }
}

TEST_F(Export, WithoutVaultExportsTheReplicaAsItStands) {
  std::filesystem::remove(folder() / "vault.sqlite");
  EXPECT_EQ(csv("SELECT body FROM letters WHERE id IN ('1', '2') ORDER BY id"),
            std::string(kBom) + "body\nname_3\n\"Dear name_3, see email_12.\"\n");
}

TEST_F(Export, QueryWithoutRowsGivesTheHeaderAlone) {
  ExportRecord record = run("SELECT id, body FROM letters WHERE 0");
  EXPECT_EQ(read_file(record.file), std::string(kBom) + "id,body\n");
  EXPECT_EQ(record.rows, 0u);
  EXPECT_EQ(record.columns, (std::vector<std::string>{"id", "body"}));
}

TEST_F(Export, CutsTheResultAfterTheRowCap) {
  ExportRecord record =
      run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200001) "
          "SELECT i FROM n");
  EXPECT_EQ(record.rows, 200000u);
  EXPECT_TRUE(record.truncated);
  std::string text = read_file(record.file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200001);
  EXPECT_TRUE(text.ends_with("\n200000\n"));
}

TEST_F(Export, RefusedStatementWritesNothing) {
  auto record = export_query(folder(), "DELETE FROM letters", "Gone");
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().message(), "only reading queries are allowed");
  EXPECT_FALSE(std::filesystem::exists(exports()));
}

// The query's error wins over the vault's, also when the query fails after
// many rows have arrived (and been looked at); either way no file is left.
TEST_F(Export, ReportsTheQuerysErrorBeforeTheVaults) {
  const std::string late_failure =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
      "SELECT i, 'name_3', 'email_12', CASE i WHEN 59000 THEN abs(-9223372036854775807 - 1) END "
      "FROM n";
  struct Case {
    bool tokens_table;
    std::string sql, want;
  };
  const Case cases[] = {
      {true, late_failure, "integer overflow"},
      {false, late_failure, "integer overflow"},
      {false, "SELECT body FROM letters", "no such table: tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    if (!c.tokens_table) {
      auto db = sql::Database::open(folder() / "vault.sqlite", sql::kReadWrite);
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE(db->exec("DROP TABLE IF EXISTS tokens").has_value());
    }
    VaultCache cache;
    auto record = export_query(cache, folder(), c.sql, "Failing");
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().message(), c.want);
    EXPECT_TRUE(!std::filesystem::exists(exports() / "shop") ||
                std::filesystem::is_empty(exports() / "shop"));
  }
}

TEST_F(Export, LogsOneLinePerExport) {
  ExportRecord first = run("SELECT id FROM letters", "First");
  ExportRecord second = run("SELECT body FROM letters WHERE 0", "Second, \"quoted\"");
  EXPECT_EQ(read_file(exports() / "index.jsonl"),
            serialize_export_record(first) + "\n" + serialize_export_record(second) + "\n");
}

TEST_F(Export, NeverReplacesAnEarlierExport) {
  // Names this second and the next ones would take are already there.
  std::filesystem::create_directories(exports() / "shop");
  for (const std::string& stamp : coming_stamps()) {
    std::ofstream(exports() / "shop" / (stamp + "-Same.csv")) << "first";
    std::ofstream(exports() / "shop" / (stamp + "-Same-2.csv")) << "second";
  }
  ExportRecord record = run("SELECT id FROM letters WHERE id = '1'", "Same");
  std::string stamp = stamp_of(record.time);
  EXPECT_EQ(record.file, (exports() / "shop" / (stamp + "-Same-3.csv")).string());
  EXPECT_EQ(read_file(exports() / "shop" / (stamp + "-Same.csv")), "first");
  EXPECT_EQ(read_file(exports() / "shop" / (stamp + "-Same-2.csv")), "second");
  EXPECT_EQ(read_file(record.file), std::string(kBom) + "id\n1\n");

  // Two exports in a row never share a file.
  EXPECT_NE(run("SELECT 1 AS x", "Twice").file, run("SELECT 2 AS x", "Twice").file);
}

TEST_F(Export, ShortensTheSlugToTheFileNameLimit) {
  // 60 letters of four bytes each: the name would be 262 bytes long.
  std::string letter = utf8::encode(U'\U00020000');
  ASSERT_TRUE(unicode::is_alphabetic(U'\U00020000'));
  std::string title;
  for (int i = 0; i < 60; ++i) title += letter;

  ExportRecord record = run("SELECT 1 AS x", title);
  std::string name = std::filesystem::path(record.file).filename().string();
  std::string want = stamp_of(record.time) + "-";
  for (int i = 0; i < 58; ++i) want += letter;
  EXPECT_EQ(name, want + ".csv");
  EXPECT_LE(name.size(), 255u);

  // With a clash the suffix takes its room from the slug as well.
  for (const std::string& stamp : coming_stamps()) {
    std::string taken = stamp + "-";
    for (int i = 0; i < 58; ++i) taken += letter;
    std::ofstream(exports() / "shop" / (taken + ".csv")) << "taken";
  }
  record = run("SELECT 1 AS x", title);
  name = std::filesystem::path(record.file).filename().string();
  want = stamp_of(record.time) + "-";
  for (int i = 0; i < 57; ++i) want += letter;
  EXPECT_EQ(name, want + "-2.csv");
  EXPECT_LE(name.size(), 255u);
}

TEST_F(Export, RemovesAFileWhoseWritingFails) {
  std::filesystem::create_directories(exports() / "shop");
  // In a child process, a file-size limit makes the write fail after the
  // file was created.
  auto export_over_limit = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 100;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto record = export_query(folder(), "SELECT hex(zeroblob(300)) AS long", "Big");
    bool removed = !record.has_value() && record.error().message() == "File too large" &&
                   folder_entries(exports() / "shop").empty() &&
                   !std::filesystem::exists(exports() / "index.jsonl");
    std::exit(removed ? 0 : 1);
  };
  EXPECT_EXIT(export_over_limit(), ::testing::ExitedWithCode(0), "");
}

// Exports whose token lookups are kept between calls, and exports that read
// the tokens in one pass, against exports that search every token afresh:
// the same CSV, rows and errors, over vaults replaced between calls, with
// damaged tokens among them.
class KeptLookups : public testing::KivoHomeTest {
 protected:
  static constexpr int kTokens = 14;

  void SetUp() override {
    std::mt19937 random(1214);
    const std::vector<std::optional<std::string>> texts = {"name_1",
                                                           "name_2",
                                                           "name_3",
                                                           "email_4",
                                                           "email_12",
                                                           "name_13",
                                                           "NAME_3",
                                                           "name_3_4",
                                                           "plain, text",
                                                           std::nullopt,
                                                           "Dear name_2, see email_4.",
                                                           "name_3x (name_5)",
                                                           "",
                                                           "say \"name_6\"",
                                                           "email_7 and name_8",
                                                           "name_9"};
    testing::FixtureTable table{"t", {"id", "a", "b"}, {}};
    for (int id = 1; id <= 60; ++id) {
      table.rows.push_back(
          {std::to_string(id), texts[random() % texts.size()], texts[random() % texts.size()]});
    }
    testing::FixtureDataset d;
    d.tables = {table};
    d.identifiers = {{"t", "a"}};
    d.vault = testing::FixtureVault{};
    write("gen", d);
  }

  std::filesystem::path vault() const { return dataset("gen") / "vault.sqlite"; }

  // A new vault: some of the tokens, values that need quoting, and now and
  // then a value that is no text or not UTF-8. Dated `hours` back, so that
  // the cache keeps what it reads of it.
  void write_vault(std::mt19937& random, int hours) {
    const std::vector<std::string> values = {"Joe Miller", "a,b", "say \"hi\"", "two\nlines",
                                             "",           "Zoë", "name_1",     "x"};
    testing::FixtureVault v;
    std::vector<std::string> damaged;
    for (int n = 1; n <= kTokens; ++n) {
      if (random() % 3 == 0) continue;
      const std::string token = (n % 2 ? "name_" : "email_") + std::to_string(n);
      v.text_tokens.emplace_back(token, values[random() % values.size()] + std::to_string(n));
      if (random() % 9 == 0) damaged.push_back(token);
    }
    testing::write_vault(vault(), v);
    {
      auto db = sql::Database::open(vault(), sql::kReadWrite);
      ASSERT_TRUE(db.has_value());
      for (size_t i = 0; i < damaged.size(); ++i) {
        const char* value = i % 2 ? "x'2a'" : "CAST(x'ff41' AS TEXT)";
        ASSERT_TRUE(db->exec(fmt::format("UPDATE tokens SET value = {} WHERE token = '{}'", value,
                                         damaged[i]))
                        .has_value());
      }
    }
    std::filesystem::last_write_time(
        vault(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(hours));
  }

  // The export's CSV and row count, or its error.
  std::string outcome(VaultCache& cache, const std::string& sql,
                      TokenReads reads = TokenReads::kAuto) {
    auto record = export_query(cache, dataset("gen"), sql, "t", reads);
    if (!record) return "error: " + record.error().message();
    std::string text = read_file(record->file);
    std::filesystem::remove(record->file);
    return fmt::format("{} rows{}\n{}", record->rows, record->truncated ? ", cut" : "", text);
  }
};

TEST_F(KeptLookups, SameAsAFreshExportAlsoAfterTheVaultIsReplaced) {
  std::mt19937 random(20261214);
  VaultCache kept;
  int exported = 0, failed = 0, remembered = 0;
  for (int version = 0; version < 10; ++version) {
    write_vault(random, 10 + version);
    for (int i = 0; i < 12; ++i) {
      const int low = static_cast<int>(random() % 60), high = low + static_cast<int>(random() % 30);
      const std::string sql =
          i % 4 == 0 ? "SELECT b, a, id FROM t ORDER BY b, id"
                     : fmt::format("SELECT a, b FROM t WHERE CAST(id AS INTEGER) BETWEEN {} AND {}",
                                   low, high);
      VaultCache fresh, fresh_too;
      const std::string want = outcome(fresh, sql, TokenReads::kSearches);
      // The tokens read in one pass over the vault, not searched one by one.
      ASSERT_EQ(outcome(fresh_too, sql, TokenReads::kPass), want)
          << "version " << version << ": " << sql;
      // Twice: the second call is answered from what the first one kept.
      for (int call = 0; call < 2; ++call) {
        ASSERT_EQ(outcome(kept, sql), want) << "version " << version << ": " << sql;
      }
      (want.starts_with("error: ") ? failed : exported)++;
    }
    auto items = FileItems::open(kept, vault());
    ASSERT_TRUE(items.has_value());
    remembered += token_memo(*items, 1 << 20)->size() > 0;
  }
  // The cases exercise both ends, and the memo answered.
  EXPECT_GT(exported, 30);
  EXPECT_GT(failed, 10);
  EXPECT_GT(remembered, 5);
}

// Enough distinct texts that they are deduped and sorted in parts and
// merged, and (the vault settled) read in parts on readers of their own,
// with texts met in many cells beside them: the pass, which needs them in
// byte order, finds every token the searches find, for every cell.
TEST_F(KeptLookups, ManyTextsSortedInPartsStillMeetEveryToken) {
  testing::FixtureVault v;
  for (int n = 0; n < 70000; n += 13)
    v.text_tokens.emplace_back(fmt::format("name_{}", n), fmt::format("Real {}", n));
  testing::write_vault(vault(), v);
  std::filesystem::last_write_time(
      vault(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70000) "
      "SELECT 'name_' || (i * 7919 % 70000) AS a, 'name_' || (i % 1000 * 13) AS b FROM n";
  VaultCache searched, passed;
  const std::string want = outcome(searched, sql, TokenReads::kSearches);
  EXPECT_NE(want.find(",Real 13\n"), std::string::npos) << want.substr(0, 200);
  // Compared whole but reported by the first difference: a line diff of
  // 70,000 lines would be too large to print.
  const std::string got = outcome(passed, sql, TokenReads::kPass);
  const size_t differs = static_cast<size_t>(
      std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
  EXPECT_TRUE(got == want) << "first difference at byte " << differs << ": "
                           << got.substr(differs, 40) << " | " << want.substr(differs, 40);
  // What the pass answered is kept for the next export (70,000 texts of a).
  auto items = FileItems::open(passed, vault());
  ASSERT_TRUE(items.has_value());
  EXPECT_GE(token_memo(*items, size_t{1} << 30)->size(), 70000u);
}

// Many texts searched in ranges of their byte order at once, each range on
// a reader of its own: of damaged tokens met by different ranges, the first
// in byte order is reported, as one search after another meets it.
TEST_F(KeptLookups, ManyTextsSearchedInRangesReportTheFirstDamagedInByteOrder) {
  testing::FixtureVault v;
  for (int n = 0; n < 70000; ++n)
    v.text_tokens.emplace_back(fmt::format("name_{}", n), fmt::format("Real {}", n));
  testing::write_vault(vault(), v);
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 69999) "
      "SELECT 'name_' || (i * 7919 % 70000) AS a FROM n";
  struct Case {
    std::string early, late, want;  // name_10007 and name_9999
  };
  const std::string not_utf8 = "CAST(x'ff41' AS TEXT)";
  const Case cases[] = {
      {"x'2a'", not_utf8, "error: vault column value holds a value that is not text"},
      {not_utf8, "x'2a'", "error: text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    {
      auto db = sql::Database::open(vault(), sql::kReadWrite);
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE(db->exec(fmt::format("UPDATE tokens SET value = {} WHERE token = 'name_10007';"
                                       "UPDATE tokens SET value = {} WHERE token = 'name_9999'",
                                       c.early, c.late))
                      .has_value());
    }
    // Settled, so that more readers of it may be opened.
    std::filesystem::last_write_time(
        vault(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    for (TokenReads reads : {TokenReads::kSearches, TokenReads::kPass, TokenReads::kAuto}) {
      VaultCache cache;
      EXPECT_EQ(outcome(cache, sql, reads), c.want);
    }
  }
}

// Free text is never a token as a whole: a result of many distinct texts
// that hold no token's form as a whole (notes, with tokens inside or not)
// leaves the memo as small as it found it, and gives the same CSV as the
// searches.
TEST_F(KeptLookups, KeepsNoFreeTextInTheMemo) {
  testing::FixtureVault v;
  v.text_tokens = {{"name_7", "Joe Miller"}};
  testing::write_vault(vault(), v);
  std::filesystem::last_write_time(
      vault(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70000) "
      "SELECT 'note ' || i || CASE i % 2 WHEN 0 THEN ' about name_7' ELSE '' END AS a, "
      "CASE i WHEN 5 THEN 'name_7' ELSE 'Name_' || i END AS b FROM n";
  VaultCache searched, kept;
  const std::string want = outcome(searched, sql, TokenReads::kSearches);
  EXPECT_NE(want.find("\nnote 2 about Joe Miller,Name_2\n"), std::string::npos);
  EXPECT_NE(want.find("\nnote 5,Joe Miller\n"), std::string::npos);
  EXPECT_EQ(outcome(kept, sql), want);
  auto items = FileItems::open(kept, vault());
  ASSERT_TRUE(items.has_value());
  EXPECT_LE(token_memo(*items, size_t{1} << 30)->size(), 2u);
}

}  // namespace
}  // namespace kivo::store
