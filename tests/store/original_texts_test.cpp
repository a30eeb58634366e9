/*
 * Checks that free-text cells of a replica can be traced back to the texts they were imported
 * from. could_be_rewritten_from is tested alone on pairs of texts. The fixture then writes a
 * dataset "shop" with a people table, a vault of tokens, and an original database with the same
 * rows holding the real texts, and it marks people.notes as a text column. OriginalTexts::open and
 * export_query are run only after write_notes, so they see that data.
 */
#include "store/original_texts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/dataset_files.hpp"
#include "store/export.hpp"
#include "support/kivo_home.hpp"

namespace kivo::store {
namespace {

using testing::FixtureDataset;
using testing::FixtureTable;
using testing::FixtureVault;

// The text outside the tokens must appear in the original in the same order, without overlap, from
// its first character to its last. A token may cover any stretch between them, even an empty one:
// in "ab  ab" the pieces "ab " and " ab" fill all six characters, while "ab" cannot hold both
// pieces.
TEST(CouldBeRewrittenFrom, KeepsTheTextAroundTokensInOrder) {
  struct Case {
    std::string rewritten, original;
    bool want;
  };
  const Case cases[] = {
      {"call (phone_7", "call (298) 842-8918", true},
      {"Also name_1@example.org wrote back.", "Also Anna.Berg@example.org wrote back.", true},
      {"Dear name_3, see email_12.", "Dear Joe Miller, see joe@example.com.", true},
      {"email_2", "anna@example.org", true},
      // A token glued to letters is still a token's stretch.
      {"ref ABCnumber_1 ok", "ref ABC1234567 ok", true},
      {"no tokens", "no tokens", true},
      {"no tokens", "no tokens.", false},
      {"call phone_7", "mail (298) 842-8918", false},
      {"call phone_7.", "call (298) 842-8918", false},
      // The pieces in their order, and not overlapping.
      {"a name_1 b name_2 c", "a x c y b", false},
      {"a name_1 b name_2 c", "a x b y c", true},
      {"ab name_1 ab", "ab", false},
      {"ab name_1 ab", "ab  ab", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(could_be_rewritten_from(c.rewritten, c.original), c.want)
        << c.rewritten << " / " << c.original;
  }
}

class OriginalTextsTest : public testing::KivoHomeTest {
 protected:
  // `notes` of one table: the replica's cells and the original's.
  void write_notes(const std::vector<std::pair<std::string, std::string>>& notes) {
    // The replica and the original share columns and ids; only the cells differ, tokens in one and
    // real values in the other.
    FixtureTable replica{"people", {"id", "email", "notes"}, {}};
    FixtureTable original = replica;
    for (size_t i = 0; i < notes.size(); ++i) {
      const std::string id = std::to_string(i + 1);
      // Ids count from 1. Every row has the same email token, so the email column always exports
      // as the vault's value.
      replica.rows.push_back({id, "email_1", notes[i].first});
      original.rows.push_back({id, "anna.berg@example.org", notes[i].second});
    }
    FixtureDataset dataset;
    dataset.tables = {replica};
    dataset.identifiers = {{"people", "email"}};
    // The first list maps the one email value to email_1, and the second list gives the values of
    // name_1 and phone_7, which are used when a text is restored token by token.
    dataset.vault = FixtureVault{{{"email", "anna.berg@example.org", "email_1"}},
                                 {{"name_1", "Anna Berg"}, {"phone_7", "(298) 842-8918"}}};
    write("shop", dataset);
    // The original rows go to original_path of the dataset folder and hold the same table, with
    // real values in place of tokens.
    testing::write_replica(original_path(dataset_folder()), {original});
    // Only cells of the columns named here are looked up among the originals. The last test shows
    // that clearing this list brings back token-by-token restoring.
    change_meta("shop", [](Meta& meta) { meta.text_columns = {{"people", "notes"}}; });
  }
  std::filesystem::path dataset_folder() const { return dataset("shop"); }

  // Runs the query through export_query and returns the file's text. A failed export fails the
  // test and yields "", so a later comparison also fails without crashing.
  std::string exported(std::string_view sql) {
    auto record = export_query(dataset_folder(), sql, "notes");
    EXPECT_TRUE(record) << (record ? "" : record.error().joined());
    if (!record) return "";
    std::ifstream in(record->file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().substr(3);  // without the byte-order mark
  }
};

// original_of gives a text only when the rows holding that rewritten text lead to exactly one
// original that still fits it. Several rows with the same original count as one, and a bare token
// is never looked up.
TEST_F(OriginalTextsTest, GivesBackTheOneOriginalOfARewrittenText) {
  write_notes({
      {"call (phone_7", "call (298) 842-8918"},
      {"Also name_1@example.org wrote back.", "Also Anna.Berg@example.org wrote back."},
      {"Frau name_1 called", "Frau Berg called"},
      {"Frau name_1 called", "Frau Anna Berg called"},
      {"see reference email_1", "see reference email_1"},
      {"on name_1s desk", "on Annas desk"},
      {"on name_1s desk", "on Annas desk"},
      // The original no longer fits what the replica holds.
      {"mail name_1 today", "something else"},
  });
  // Must follow write_notes, which creates the original database that this call reads.
  auto texts = OriginalTexts::open(shared_vault_cache(), dataset_folder());
  ASSERT_TRUE(texts);
  struct Case {
    std::string rewritten;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"call (phone_7", "call (298) 842-8918"},
      {"Also name_1@example.org wrote back.", "Also Anna.Berg@example.org wrote back."},
      {"Frau name_1 called", std::nullopt},  // two originals
      {"see reference email_1", "see reference email_1"},
      {"on name_1s desk", "on Annas desk"},  // two rows, one original
      {"mail name_1 today", std::nullopt},
      {"call name_1", std::nullopt},  // in no cell
      {"email_1", std::nullopt},      // a whole token is its value's
  };
  for (const Case& c : cases) EXPECT_EQ(texts->original_of(c.rewritten), c.want) << c.rewritten;
}

// Cells read unchanged from notes take their original, while the email column is restored from the
// vault. When a rewritten text has two originals, it falls back to token by token: name_1 becomes
// "Anna Berg" in both "Frau" rows.
TEST_F(OriginalTextsTest, ExportsCellsAsImportedAndOtherTextsTokenByToken) {
  write_notes({
      {"call (phone_7", "call (298) 842-8918"},
      {"see reference email_1", "see reference email_1"},
      {"Frau name_1 called", "Frau Berg called"},
      {"Frau name_1 called", "Frau Anna Berg called"},
  });
  EXPECT_EQ(exported("SELECT email, notes FROM people ORDER BY id"),
            "email,notes\n"
            "anna.berg@example.org,call (298) 842-8918\n"
            "anna.berg@example.org,see reference email_1\n"
            "anna.berg@example.org,Frau Anna Berg called\n"
            "anna.berg@example.org,Frau Anna Berg called\n");
  // Text that SQL changed has no original of its own.
  EXPECT_EQ(exported("SELECT upper(substr(notes, 1, 4)) || substr(notes, 5) AS n FROM people "
                     "ORDER BY id"),
            "n\n"
            "CALL ((298) 842-8918\n"
            "SEE reference anna.berg@example.org\n"
            "FRAU Anna Berg called\n"
            "FRAU Anna Berg called\n");
}

// A result of many blocks, written in parts at once: each free-text cell
// gets its own row's original, also where one row holds two such cells and
// where equal texts stand in many blocks.
TEST_F(OriginalTextsTest, GivesEachCellOfALargeResultItsOwnOriginal) {
  // 30000 rows times three selected columns give enough cells for the export to split the work
  // into parts.
  constexpr size_t kRows = 30000;  // with three columns, enough cells for parts
  struct Kind {
    std::string rewritten, original, exported;
  };
  // {} in a text stands for the row's number.
  const Kind kinds[] = {
      {"call (phone_7 #{}", "call (298) 842-8918 #{}", "call (298) 842-8918 #{}"},
      {"on name_1s desk", "on Annas desk", "on Annas desk"},
      {"Frau name_1 called", "Frau Berg called", "Frau Anna Berg called"},
      {"no token here {}", "no token here {}", "no token here {}"},
      {"Frau name_1 called", "Frau Anna Berg called", "Frau Anna Berg called"},
      {"see reference email_1", "see reference email_1", "see reference email_1"},
  };
  std::vector<std::pair<std::string, std::string>> notes;
  std::string want = "notes,email,again\n";
  for (size_t i = 0; i < kRows; ++i) {
    // The six kinds repeat every six rows. The two "Frau name_1 called" kinds have different
    // originals, so that text is exported token by token. Texts with {} are different on each row,
    // so each must find its own row's original.
    const Kind& kind = kinds[i % std::size(kinds)];
    notes.emplace_back(fmt::format(fmt::runtime(kind.rewritten), i),
                       fmt::format(fmt::runtime(kind.original), i));
    const std::string cell = fmt::format(fmt::runtime(kind.exported), i);
    // The notes cell is selected twice, so both copies must get the same original.
    want += fmt::format("{0},anna.berg@example.org,{0}\n", cell);
  }
  write_notes(notes);
  EXPECT_EQ(exported("SELECT notes, email, notes AS again FROM people ORDER BY rowid"), want);
}

// Without original.sqlite, or without free-text columns, every text is
// restored token by token, as before.
TEST_F(OriginalTextsTest, WithoutOriginalsRestoresTokens) {
  // Once original.sqlite is gone, "call (phone_7" becomes "call ((298) 842-8918": the "(" typed
  // before the token stays, and phone_7 adds its own.
  write_notes({{"call (phone_7", "call (298) 842-8918"}});
  std::filesystem::remove(original_path(dataset_folder()));
  EXPECT_EQ(exported("SELECT notes FROM people"), "notes\ncall ((298) 842-8918\n");
  // The dataset is written again because the original file was removed above. This time only the
  // text-column list is cleared.
  write_notes({{"call (phone_7", "call (298) 842-8918"}});
  change_meta("shop", [](Meta& meta) { meta.text_columns.clear(); });
  EXPECT_EQ(exported("SELECT notes FROM people"), "notes\ncall ((298) 842-8918\n");
}

}  // namespace
}  // namespace kivo::store
