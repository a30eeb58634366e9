/*
 * Opens ODS fixtures and compares each sheet, flattened to a grid of strings, with an expected
 * table, and checks the exact messages for refused files. The sheet helper chains open_ods,
 * read_range and grid and returns the first failure, so a test sees either a grid or the error of
 * whichever step failed.
 */
#include "import/ods.hpp"

#include <gtest/gtest.h>

#include "import/grid.hpp"

namespace kivo::import {
namespace {

Result<Grid> sheet(const std::string& file, size_t index) {
  auto book = open_ods(spreadsheet_fixture(file));
  if (!book) return fail(book.error());
  auto range = (*book)->read_range(index);
  if (!range) return fail(range.error());
  return grid(*range);
}

TEST(OdsTest, ReadsAWorkbookWrittenByAnotherProgram) {
  // Values come out as display strings: negative zero reads "0", booleans read "true" or "false",
  // the error cell is empty and the date is in ISO form. The all-empty third row is kept, not
  // dropped.
  const Grid want = {
      {"name", "integer", "float", "fraction", "negative zero", "flag", "error", "date"},
      {"Mira Halvorsk", "7", "7", "7.25", "0", "true", "", "2024-01-15"},
      {"", "", "", "", "", "", "", ""},
      {"Tomas Brenn", "", "2.5", "false", "", "", "", ""},
      {"", "-3", "", "", "", "", "", ""},
  };
  auto got = sheet("values.ods", 0);
  ASSERT_TRUE(got) << got.error().joined();
  EXPECT_EQ(*got, want);
}

TEST(OdsTest, ValueTypesParagraphsRepeatsAndComments) {
  auto book = open_ods(spreadsheet_fixture("handmade.ods"));
  ASSERT_TRUE(book) << book.error().joined();
  EXPECT_EQ((*book)->sheet_names(), (std::vector<std::string>{"Kinds", "Empty"}));
  // The comment's text is no part of the cell; styled empty cells, an empty
  // paragraph and a million repeated empty rows add nothing; the table
  // nested in a cell of "Empty" is neither a sheet nor cells of one.
  const Grid kinds = {
      {"0.25", "-12", "2024-01-15T06:00:00", "PT06H00M00S", "true", "stored"},
      {"a   b\tc\nd e\nnested spanlink", "#DIV/0!", "7", "7", "", ""},
      {"1.5", "", "", "", "", ""},
      {"1.5", "", "", "", "", ""},
  };
  auto first = (*book)->read_range(0);
  ASSERT_TRUE(first) << first.error().joined();
  EXPECT_EQ(grid(*first), kinds);
  auto second = (*book)->read_range(1);
  ASSERT_TRUE(second) << second.error().joined();
  // A sheet holding only a nested table reads as an empty range, not as a grid of blanks.
  EXPECT_TRUE(second->empty());
}

TEST(OdsTest, RefusesWhatIsNoSpreadsheetAndRepeatsBeyondTheBound) {
  auto bomb = sheet("repeat_bomb.ods", 0);
  ASSERT_FALSE(bomb);
  // The message names the bound of 4194304 cells, so repeat counts that add up past it fail the
  // read.
  EXPECT_EQ(bomb.error().message(), "a sheet repeats its cells beyond 4194304 cells");

  struct Case {
    std::string file, want;
  };
  // An xlsx package is refused for lacking a mimetype entry, while a package with the wrong
  // mimetype gets its own message.
  const Case cases[] = {
      {"not_a_spreadsheet.ods", "the package is not an OpenDocument spreadsheet"},
      {"values.xlsx", "the package holds no mimetype"},
  };
  for (const Case& c : cases) {
    auto book = open_ods(spreadsheet_fixture(c.file));
    ASSERT_FALSE(book) << c.file;
    EXPECT_EQ(book.error().message(), c.want) << c.file;
  }

  auto malformed = sheet("malformed_number.ods", 0);
  ASSERT_FALSE(malformed);
  // joined() puts the cell reference before the message, which message() above leaves out.
  EXPECT_EQ(malformed.error().joined(), "cell B2: a cell holds a malformed number");
}

}  // namespace
}  // namespace kivo::import
