/*
 * Runs import_workbook on spreadsheet fixtures and checks both the table names it returns and the
 * rows that land in the dataset's original.sqlite. Each test owns a fresh TempFolder through
 * dataset_; import() wraps a call in an ImportContext for that folder and table() reads a table
 * back through query_rows. Because every import in one test writes into the same database, a later
 * import whose sheet name is already taken gets a numbered name such as values_2. Failures are
 * checked through the error's chain, whose first entry names the file and, where known, the sheet.
 */
#include "import/workbook.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "import/grid.hpp"
#include "platform/files.hpp"
#include "store/sandbox.hpp"
#include "support/capped.hpp"
#include "support/dataset_steps.hpp"
#include "support/query_rows.hpp"
#include "support/scratch.hpp"

namespace kivo::import {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using testing::TempFolder;

// Fixture giving each test an empty dataset folder; tables from several imports in one test
// accumulate there.
class WorkbookTest : public ::testing::Test {
 protected:
  // Imports the named fixture into dataset_ and yields the table names created, in sheet order, or
  // the error.
  Result<Names> import(const std::string& fixture) {
    return testing::with_import_context(dataset_.path(), [&](ImportContext& context) {
      return import_workbook(context, spreadsheet_fixture(fixture));
    });
  }

  // The table's column names, then its rows, cells as text joined by "|".
  std::vector<std::string> table(const std::string& name) {
    return testing::query_rows(dataset_.path() / "original.sqlite",
                               fmt::format("SELECT * FROM {}", sql::quote_identifier(name)), true);
  }

  // Fresh for every TEST_F, so name suffixes like _2 count only imports made earlier in the same
  // test.
  TempFolder dataset_;
};

TEST_F(WorkbookTest, OneSheetIsNamedAfterTheFileAndCellsFollowTheFixedRules) {
  // The first import of a one-sheet file takes the file's stem; importing it again into the same
  // database must pick a free name, so the suffix _2 is added.
  ASSERT_EQ(import("values.xlsx").value(), Names{"values"});
  EXPECT_EQ(import("values.xlsx").value(), Names{"values_2"});
  // The header is the first row holding a cell, the first column the first
  // one holding a cell; the blank row is dropped, the row of one value kept;
  // the styled cell at Z900 holds nothing and widens nothing. The serials
  // 45306 and 45306.25 make a REAL column.
  const std::vector<std::string> want = {
      "name|integer|float|fraction|negative zero|flag|error|date",
      "Mira Halvorsk|7|7.0|7.25|0|true|#DIV/0!|45306.0",
      "Tomas Brenn|NULL|2.5|false|NULL|NULL|NULL|45306.25",
      "NULL|-3|NULL|NULL|NULL|NULL|NULL|NULL",
  };
  // Both imports must give identical contents, so the renaming touches only the name.
  EXPECT_EQ(table("values"), want);
  EXPECT_EQ(table("values_2"), want);
}

TEST_F(WorkbookTest, EveryFormatListsItsSheetsInOrder) {
  // Each format gets its own TempFolder so that every run sees no earlier Jan or Feb and the names
  // stay unsuffixed.
  for (const char* file :
       {"two_sheets.xlsx", "two_sheets.xls", "two_sheets.ods", "two_sheets.xlsb"}) {
    TempFolder dataset;
    auto tables = testing::with_import_context(dataset.path(), [&](ImportContext& context) {
      return import_workbook(context, spreadsheet_fixture(file));
    });
    ASSERT_TRUE(tables) << file << ": " << tables.error().joined();
    EXPECT_EQ(*tables, (Names{"Jan", "Feb"})) << file;
  }
  // Reimported into dataset_ so that table() can read its rows; the loop's folders are gone by
  // now.
  ASSERT_TRUE(import("two_sheets.xls"));
  EXPECT_EQ(table("Jan"), (std::vector<std::string>{"day|amount", "1|10.5", "2|11.0"}));
  EXPECT_EQ(table("Feb"), (std::vector<std::string>{"day|amount", "1|12"}));
}

TEST_F(WorkbookTest, WhichSheetsBecomeTablesAndTheirNames) {
  struct Case {
    std::string file;
    Names want;
  };
  const Case cases[] = {
      {"jan_only.xlsx", {"Jan"}},   // the empty second sheet still counts
      {"chart.xlsx", {"Figures"}},  // as does a chart sheet
      {"with_chart.xlsb", {"Data"}}, {"all_empty.xlsx", {}}, {"header_only.xlsx", {"header_only"}},
  };
  // All cases import into the same dataset_, but their sheet names differ, so none is suffixed.
  for (const Case& c : cases) {
    auto tables = import(c.file);
    ASSERT_TRUE(tables) << c.file << ": " << tables.error().joined();
    EXPECT_EQ(*tables, c.want) << c.file;
  }
  // Checked after the loop, when header_only has created a table; a sheet with only a header row
  // still yields a table with no rows.
  EXPECT_TRUE(fs::exists(dataset_.path() / "original.sqlite"));
  EXPECT_EQ(table("header_only"), std::vector<std::string>{"id|name"});
}

TEST_F(WorkbookTest, AFarStrayCellMakesATallSparseRange) {
  // The stray cell far down the sheet stretches the range, yet the rows with no cell between are
  // dropped, leaving one NULL-keyed row for it.
  ASSERT_EQ(import("far.xlsx").value(), Names{"far"});
  EXPECT_EQ(table("far"), (std::vector<std::string>{"id|note", "1|first", "NULL|last row"}));
}

TEST_F(WorkbookTest, FormatByExactExtensionOrByTrial) {
  struct Case {
    std::string file;
    Names want;
  };
  const Case cases[] = {
      {"Book.XLSX", {"Book"}},      // Office Open XML, by trial
      {"Binary.XLSX", {"Binary"}},  // binary workbook, by trial
      {"Sheets.ODS", {"Jan", "Feb"}},
      {"a.Xls", {"Jan_2", "Feb_2"}},
  };
  // The cases run in order into one database: Sheets.ODS has already made Jan and Feb, so a.Xls
  // gets Jan_2 and Feb_2.
  for (const Case& c : cases) {
    auto tables = import(c.file);
    ASSERT_TRUE(tables) << c.file << ": " << tables.error().joined();
    EXPECT_EQ(*tables, c.want) << c.file;
  }
}

TEST_F(WorkbookTest, AWorkbookThatDoesNotOpenChangesNothing) {
  // Written into the dataset folder itself; its extension names no spreadsheet format, so the text
  // must fail detection.
  const fs::path unknown = dataset_.path() / "notes.bin";
  ASSERT_TRUE(platform::write_file(unknown, "just some text\n"));
  struct Case {
    fs::path file;
    std::vector<std::string> want;  // the error's chain
  };
  const Case cases[] = {
      // Only the format the extension names is tried.
      {spreadsheet_fixture("Book.xls"), {"not a compound document file"}},
      {spreadsheet_fixture("binary.xlsx"),
       {"xl/workbook.bin: line 1: Start tag expected, '<' not found"}},
      {spreadsheet_fixture("biff5.xls"), {"BIFF5 workbooks (before 1997) are not supported"}},
      {spreadsheet_fixture("not_a_spreadsheet.ods"),
       {"the package is not an OpenDocument spreadsheet"}},
      {spreadsheet_fixture("encrypted.xlsx"), {"the workbook is encrypted"}},
      {spreadsheet_fixture("encrypted.ods"), {"the workbook is encrypted"}},
      {unknown, {"Cannot detect file format"}},
  };
  // Each case calls import_workbook on a path directly, since the unknown file is not a fixture.
  for (const Case& c : cases) {
    auto tables = testing::with_import_context(
        dataset_.path(), [&](ImportContext& context) { return import_workbook(context, c.file); });
    ASSERT_FALSE(tables) << c.file;
    // The expected chain is the opening line for the file followed by the case's causes.
    std::vector<std::string> want = {"opening " + c.file.string()};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(tables.error().chain(), want) << c.file;
  }
  // None of the failures may leave a database behind, so opening happens before anything is
  // written.
  EXPECT_FALSE(fs::exists(dataset_.path() / "original.sqlite"));
}

TEST_F(WorkbookTest, ASheetThatCannotBeReadFailsNamingItKeepingEarlierTables) {
  // The sheet before the bad one is imported and stays; the error chain names the file and sheet,
  // then the cause.
  auto tables = import("second_fails.xlsx");
  ASSERT_FALSE(tables);
  EXPECT_EQ(
      tables.error().chain(),
      (std::vector<std::string>{spreadsheet_fixture("second_fails.xlsx").string() + ": sheet Bad",
                                "a cell reference is malformed or lies beyond XFD1048576"}));
  // Good's table survives the later failure with its one row.
  EXPECT_EQ(table("Good"), (std::vector<std::string>{"a", "1"}));

  auto wide = import("wide.xlsx");
  ASSERT_FALSE(wide);
  // joined() links the chain with ": ", so the sheet context and the column limit read as one
  // line.
  EXPECT_EQ(wide.error().joined(), spreadsheet_fixture("wide.xlsx").string() +
                                       ": sheet Sheet: a sheet is wider than the 2000 columns a "
                                       "table can have");
}

// Files of a few kilobytes whose cells would expand to gigabytes: each is
// refused, naming the file and sheet, under a cap of 1.5 GiB, which the
// expansion would pass.
TEST_F(WorkbookTest, SmallFilesThatExpandPastTheBoundsAreRefusedUnderACap) {
  struct Case {
    std::string file, want;
  };
  const Case cases[] = {
      {"text_bomb.ods", "a cell's text is longer than the 256 MiB a value may hold"},
      {"copy_bomb.ods", "a sheet's texts are longer than the 1024 MiB a sheet may hold"},
      {"shared_bomb.xlsx", "a sheet's texts are longer than the 1024 MiB a sheet may hold"},
  };
  for (const Case& c : cases) {
    // 3 << 29 bytes is 1.5 GiB; the lambda reports true only when the import fails with exactly
    // the expected text, so a success or any other error counts as not refused.
    const bool refused = testing::run_capped(uint64_t{3} << 29, [&] {
      auto tables = import(c.file);
      const std::string want = spreadsheet_fixture(c.file).string() + ": sheet Bomb: " + c.want;
      if (tables) return false;
      // A mismatch prints the actual text to stderr, since the assertion outside sees only a bool.
      if (tables.error().joined() != want) fmt::print(stderr, "{}\n", tables.error().joined());
      return tables.error().joined() == want;
    });
    EXPECT_TRUE(refused) << c.file;
  }
}

TEST_F(WorkbookTest, TruncatedFilesFailWithoutHarm) {
  for (const char* file : {"values.xlsx", "values.xls", "values.ods", "values.xlsb",
                           "two_sheets.xls", "handmade.xlsx"}) {
    // Each fixture under truncated/ is a cut copy of a valid workbook in one of the formats.
    auto tables = import(std::string("truncated/") + file);
    ASSERT_FALSE(tables) << file;
    // Only the top message is compared: whatever the format's own cause, the failure must surface
    // while opening.
    EXPECT_EQ(tables.error().message(),
              "opening " + spreadsheet_fixture(std::string("truncated/") + file).string())
        << file;
  }
}

}  // namespace
}  // namespace kivo::import
