#include "pseudo/audit.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "store/dataset_files.hpp"
#include "support/dataset_fixture.hpp"
#include "support/scratch.hpp"

namespace kivo::pseudo {
namespace {

using testing::FixtureDataset;
using testing::FixtureTable;
using testing::FixtureVault;

const std::string kKelvin = "\xe2\x84\xaa", kLongS = "\xc5\xbf";

struct Case {
  const char* what;
  std::vector<std::string> values;  // the vault's values, in this order
  std::vector<std::string> cells;   // one text cell per row of table "notes"
  store::Audit want;
  std::string replica_sql = "";  // run on the replica after it is written
  std::string vault_sql = "";    // run on the vault after it is written
  std::string table = "notes";
};

store::Audit audit_of(const testing::TempFolder& scratch, const Case& c) {
  FixtureDataset d;
  FixtureTable table{c.table, {"text"}, {}};
  for (const std::string& cell : c.cells) table.rows.push_back({cell});
  d.tables = {table};
  FixtureVault vault;
  for (size_t i = 0; i < c.values.size(); ++i)
    vault.text_tokens.emplace_back("name_" + std::to_string(i + 1), c.values[i]);
  d.vault = vault;
  const auto folder = scratch.path() / "d";
  std::filesystem::remove_all(folder);
  testing::write_dataset(folder, d);
  for (const auto& [file, sql] : {std::pair{store::replica_path(folder), c.replica_sql},
                                  std::pair{store::vault_path(folder), c.vault_sql}}) {
    if (sql.empty()) continue;
    auto db = sql::Database::open(file, sql::kReadWrite);
    EXPECT_TRUE(db && db->exec(sql)) << c.what;
  }
  auto audit = audit_replica(folder);
  EXPECT_TRUE(audit) << c.what << ": " << audit.error().joined();
  // Given the vault's values as written, in row order and with any bytes,
  // the audit counts the same without reading the vault.
  std::vector<std::string> values;
  auto written = sql::Database::open(store::vault_path(folder), sql::kReadOnly);
  EXPECT_TRUE(written) << c.what;
  if (written) {
    auto rows = written->prepare("SELECT value FROM tokens");
    EXPECT_TRUE(rows) << c.what;
    while (rows && rows->step().value_or(false)) values.push_back(rows->column_text(0));
  }
  const std::vector<std::string_view> views(values.begin(), values.end());
  auto given = audit_replica(folder, AuditSearch(views));
  EXPECT_TRUE(given) << c.what;
  if (audit && given) {
    EXPECT_EQ(*given, *audit) << c.what;
  }
  return audit.value_or(store::Audit{});
}

TEST(AuditReplicaTest, CountsWholeWordsFoundInAnyCase) {
  const Case cases[] = {
      {"an empty vault still counts rows", {}, {"Anna", "Bob"}, {0, 2, 0, 0}},
      {"no text cells", {"Anna Schmidt"}, {}, {1, 0, 0, 0}},
      {"values of 3 characters or fewer are left out, after trimming",
       {"Bob", "  Ann\t", "\xc3\xa9t\xc3\xa9"},
       {"Bob and Ann"},
       {0, 1, 0, 0}},
      {"a text found in several cases counts once",
       {"Schmidt"},
       {"SCHMIDT", "met schmidt", "Schmidt."},
       {1, 3, 0, 1}},
      {"only whole words, where _ and ' are no letters",
       {"Anna"},
       {"Annabel", "xAnna", "5Anna", "Anna5"},
       {1, 4, 0, 0}},
      {"followed by _ or an apostrophe", {"Anna"}, {"Anna_x", "Anna's"}, {1, 2, 0, 1}},
      {"a refused longer value is not retried shorter at its start",
       {"Anna", "Anna Schmidt"},
       {"Anna Schmidtke"},
       {2, 1, 0, 0}},
      {"several words or a digit count as full values",
       {"Schmidt", "Anna Schmidt",
        "Hauptstra\xc3\x9f"
        "e 5",
        "K-10442"},
       {"Hauptstra\xc3\x9f"
        "e 5, ANNA SCHMIDT (K-10442) and Schmidt"},
       {4, 1, 3, 1}},
      {"a value equal to another once trimmed is counted twice but found once",
       {"Anna Maria", " Anna Maria", "anna maria"},
       {"anna MARIA"},
       {3, 1, 1, 0}},
      // The Kelvin sign is three bytes, k one: the found text ends where the
      // walk over the cell ended.
      {"Kelvin sign in the cell", {"Karl"}, {kKelvin + "arl-x", kKelvin + "arlo"}, {1, 2, 0, 1}},
      {"Kelvin sign in the value", {kKelvin + "arl"}, {"Karl Marx"}, {1, 1, 0, 1}},
      {"long s in the value",
       {"Su" + kLongS + "anne Ro" + kLongS + "e"},
       {"met susanne rose"},
       {1, 1, 1, 0}},
      {"cells that are not valid UTF-8 text are not searched",
       {"12345", "Anna"},
       {},
       {2, 4, 0, 0},
       "INSERT INTO notes VALUES (12345), (1.5), (CAST(X'416E6E61FF' AS TEXT)), (X'416E6E61')"},
      {"vault values that are not UTF-8 text are skipped",
       {"Anna"},
       {"anna", "berta"},
       {1, 2, 0, 1},
       "",
       "INSERT INTO tokens VALUES ('name_9', CAST(X'FF626572746141' AS TEXT))"},
      {"a value in a table's name is readable there",
       {"anna@example.org"},
       {},
       {1, 0, 0, 1},
       "",
       "",
       "anna@example.org"},
      {"and in a column's name",
       {"Anna Berg"},
       {},
       {1, 0, 1, 0},
       "ALTER TABLE notes RENAME COLUMN text TO \"anna berg\""},
      {"a value in a token's form stands where the build wrote its token",
       {"email_1", "Anna"},
       {"see email_1", "Email_1 or anna"},
       {2, 2, 1, 1}},
      {"only SQLite's own tables are passed over",
       {"Anna"},
       {"Anna"},
       {1, 1, 0, 1},
       "",
       "",
       "SQLiteData"},
  };
  testing::TempFolder scratch;
  for (const Case& c : cases) EXPECT_EQ(audit_of(scratch, c), c.want) << c.what;
}

// Cells are read in batches and searched on several threads at once: on
// megabytes of generated text, each thread count finds exactly the values
// planted as whole words, and nothing in the text around them.
TEST(AuditReplicaTest, SeveralThreadsCountWhatOneThreadCounts) {
  std::mt19937 random(33);
  // Values from syllables without the letters x, y and z, which the filler
  // is made of: only the planted values can match.
  const char* syllables[] = {"an", "ber", "ka", "lin", "mo", "ra", "sen", "ti", "vo", "el"};
  auto word = [&] {
    std::string w;
    for (int k = 0; k < 3; ++k) w += syllables[random() % 10];
    return w;
  };
  std::set<std::string> distinct;
  while (distinct.size() < 3000) {
    switch (random() % 3) {
      case 0:
        distinct.insert(word());
        break;
      case 1:
        distinct.insert(word() + " " + word());
        break;
      default:
        distinct.insert(word() + "-" + std::to_string(random() % 100000));
        break;
    }
  }
  const std::vector<std::string> values(distinct.begin(), distinct.end());
  auto mixed_case = [&](std::string text) {
    for (char& c : text)
      if (random() % 2 == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  std::set<std::string> planted;  // lower-cased, as found
  // A cell of about `bytes` bytes with values [from, to).
  auto cell = [&](size_t bytes, size_t from, size_t to) {
    std::string text;
    while (text.size() < bytes) {
      const std::string& value = values[from + random() % (to - from)];
      switch (random() % 4) {
        case 0:  // a whole word
          text += mixed_case(value);
          planted.insert(value);
          break;
        case 1:
          text += "q" + value;
          break;  // inside a word: passed over
        case 2:
          text += "name_" + std::to_string(random() % 1000);
          break;
        default:
          text += "xyz";
          break;
      }
      text += random() % 2 == 0 ? " zyx " : ", ";
    }
    return text;
  };
  FixtureDataset d;
  FixtureTable notes{"notes", {"id", "a", "b"}, {}};
  for (int i = 0; i < 30000; ++i)
    notes.rows.push_back({std::to_string(i), cell(40, 0, 2000), cell(60, 0, 2000)});
  // Long cells with values of their own: each must be searched to the end.
  FixtureTable letters{"letters", {"text"}, {}};
  for (size_t i = 0; i < 20; ++i)
    letters.rows.push_back({cell(100000, 2000 + i * 50, 2000 + (i + 1) * 50)});
  d.tables = {notes, letters};
  d.vault = FixtureVault{};
  for (size_t i = 0; i < values.size(); ++i)
    d.vault->text_tokens.emplace_back("name_" + std::to_string(i + 1), values[i]);
  testing::TempFolder scratch;
  testing::write_dataset(scratch.path(), d);

  store::Audit want{values.size(), 30020, 0, 0};
  for (const std::string& text : planted)
    ++(text.find_first_of(" 0123456789") != std::string::npos ? want.left_full : want.left_words);
  ASSERT_GT(want.left_full, 1000u);
  ASSERT_GT(want.left_words, 500u);
  for (const char* workers : {"1", "3", "8"}) {
    testing::ScopedEnv threads("KIVO_WORKER_THREADS", workers);
    auto audit = audit_replica(scratch.path());
    ASSERT_TRUE(audit) << audit.error().joined();
    EXPECT_EQ(*audit, want) << workers;
  }
}

TEST(AuditReplicaTest, AVaultWithoutTokensIsAnError) {
  testing::TempFolder scratch;
  FixtureDataset d;
  d.tables = {FixtureTable{"t", {"a"}, {{"x"}}}};
  testing::write_dataset(scratch.path(), d);
  auto vault =
      sql::Database::open(store::vault_path(scratch.path()), sql::kReadWrite | sql::kCreate);
  ASSERT_TRUE(vault && vault->exec("CREATE TABLE other (x)"));
  auto audit = audit_replica(scratch.path());
  ASSERT_FALSE(audit);
  EXPECT_EQ(audit.error().message(), "no such table: tokens");
}

// The audit only reads: a dataset folder without a vault or a replica is
// an error, and the missing file is not created.
TEST(AuditReplicaTest, AMissingFileIsAnErrorAndStaysMissing) {
  for (const char* missing : {"vault.sqlite", "replica.sqlite"}) {
    testing::TempFolder scratch;
    FixtureDataset d;
    d.tables = {FixtureTable{"t", {"a"}, {{"Alice Smith"}}}};
    d.vault = FixtureVault{};
    d.vault->text_tokens.emplace_back("name_1", "Alice Smith");
    testing::write_dataset(scratch.path(), d);
    std::filesystem::remove(scratch.path() / missing);
    auto audit = audit_replica(scratch.path());
    ASSERT_FALSE(audit) << missing;
    EXPECT_EQ(audit.error().message(), "unable to open database file") << missing;
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / missing)) << missing;
  }
}

// The replica build audits its working copy while moving it into place: a
// replica opened before it is moved is read whole, not looked for again.
TEST(AuditReplicaTest, AnOpenReplicaIsReadWholeAfterItIsMoved) {
  testing::TempFolder scratch;
  FixtureDataset d;
  d.tables = {FixtureTable{"t", {"a"}, {{"Alice Smith"}, {"bob"}}}};
  testing::write_dataset(scratch.path(), d);
  const auto replica = store::replica_path(scratch.path());
  auto opened = sql::Database::open(replica, sql::kReadOnly);
  ASSERT_TRUE(opened);
  std::filesystem::rename(replica, scratch.path() / "moved.sqlite");

  const std::vector<std::string_view> values{"Alice Smith"};
  auto audit = audit_open_replica(std::move(*opened), AuditSearch(values));
  ASSERT_TRUE(audit) << audit.error().joined();
  EXPECT_EQ(*audit, (store::Audit{1, 2, 1, 0}));
  EXPECT_FALSE(std::filesystem::exists(replica));
}

}  // namespace
}  // namespace kivo::pseudo
