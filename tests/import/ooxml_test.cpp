/*
 * Tests the xlsx and xlsb readers and their helpers: cell reference parsing, _xHHHH_ unescaping,
 * whole workbooks read into grids, chart sheets, faulty sheets and packages of the wrong format.
 * read_all reads every sheet of an opened workbook in order. It records each failure without
 * stopping and puts an empty grid in the failed sheet's place, so the later grids still line up
 * with the sheet names.
 */
#include "import/ooxml.hpp"

#include <gtest/gtest.h>

#include "import/grid.hpp"

namespace kivo::import {
namespace {

// Unlike the ODS reader, this reader keeps the error cell's text and leaves dates as the stored
// serial numbers, whole or fractional.
const Grid kSample = {
    {"name", "integer", "float", "fraction", "negative zero", "flag", "error", "date"},
    {"Mira Halvorsk", "7", "7", "7.25", "0", "true", "#DIV/0!", "45306"},
    {"", "", "", "", "", "", "", ""},
    {"Tomas Brenn", "", "2.5", "false", "", "", "", "45306.25"},
    {"", "-3", "", "", "", "", "", ""},
};

// The workbook is taken by value, so callers move it in. A failed open counts as a test failure
// and yields an empty vector.
std::vector<Grid> read_all(Result<Workbook> book) {
  std::vector<Grid> out;
  EXPECT_TRUE(book) << book.error().joined();
  if (!book) return out;
  for (size_t i = 0; i < (*book)->sheet_names().size(); ++i) {
    auto range = (*book)->read_range(i);
    EXPECT_TRUE(range) << range.error().joined();
    out.push_back(range ? grid(*range) : Grid{});
  }
  return out;
}

TEST(CellReferenceTest, ColumnsAndRowsUpToXfd1048576) {
  struct Case {
    std::string_view reference;
    std::optional<CellPosition> want;
  };
  // CellPosition holds the zero-based row first, then the column: Z900 gives row 899 and column
  // 25, and AA10 gives column 26. Only uppercase letters followed by a row number without leading
  // zeros are taken, up to column XFD (16383) and row 1048576. Dollar signs, trailing space and a
  // missing row are refused.
  const Case cases[] = {
      {"A1", CellPosition{0, 0}},
      {"Z900", CellPosition{899, 25}},
      {"AA10", CellPosition{9, 26}},
      {"XFD1048576", CellPosition{1048575, 16383}},
      {"XFE1", std::nullopt},
      {"A1048577", std::nullopt},
      {"AAAA1", std::nullopt},
      {"A0", std::nullopt},
      {"A01", std::nullopt},
      {"1A", std::nullopt},
      {"a1", std::nullopt},
      {"A", std::nullopt},
      {"A1 ", std::nullopt},
      {"$A$1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cell_reference(c.reference), c.want) << c.reference;
}

TEST(UnescapeTest, EscapedCodeUnitsBecomeCharacters) {
  struct Case {
    std::string_view text, want;
  };
  // An escape is _x, exactly four hex digits in either case, and a closing underscore. _x005F_
  // yields an underscore that does not open a new escape, so the _x0041_ after it stays as text. A
  // surrogate pair split over two escapes is combined, and a lone half becomes U+FFFD.
  const Case cases[] = {
      {"plain", "plain"},
      {"a_x000D__x000A_b", "a\r\nb"},
      {"_x005F_x0041_", "_x0041_"},      // an escaped underscore ends the escape
      {"_xD83D__xDE00_", "\U0001F600"},  // a surrogate pair in two escapes
      {"_xD83D_", "\uFFFD"},             // a lone surrogate
      {"_x00e9_", "\u00e9"},
      {"_x12G4_ _x123_ _X0041_", "_x12G4_ _x123_ _X0041_"},  // not escapes
  };
  for (const Case& c : cases) EXPECT_EQ(unescape_ooxml(c.text), c.want) << c.text;
}

TEST(OoxmlTest, ReadsAWorkbookWrittenByAnotherProgram) {
  auto book = open_ooxml(spreadsheet_fixture("values.xlsx"));
  ASSERT_TRUE(book) << book.error().joined();
  EXPECT_EQ((*book)->sheet_names(), std::vector<std::string>{"Sheet1"});
  EXPECT_EQ(read_all(std::move(book)), std::vector<Grid>{kSample});
}

TEST(OoxmlTest, SharedInlineRichAndEscapedStringsAndEveryCellType) {
  auto book = open_ooxml(spreadsheet_fixture("handmade.xlsx"));
  ASSERT_TRUE(book) << book.error().joined();
  // The workbook's order, not the parts' numbering.
  EXPECT_EQ((*book)->sheet_names(), (std::vector<std::string>{"First", "Second"}));
  // Escapes are undone only once, so the text _x0041_ survives in the third cell.
  const Grid first = {
      {"plain", "rich text", "line\r\nbreak _x0041_ & \u20ac", "", "", ""},
      {"inline", "xy", "2024-01-15", "", "#DATA!", "true"},
      {"1500", "0", "0.1", "", "", ""},
  };
  // The second sheet holds a single cell, so its grid is one row holding "2".
  EXPECT_EQ(read_all(std::move(book)), (std::vector<Grid>{first, {{"2"}}}));
}

TEST(OoxmlTest, AnEmptySharedStringIndexIsAnEmptyCell) {
  auto book = open_ooxml(spreadsheet_fixture("empty_string_index.xlsx"));
  ASSERT_TRUE(book) << book.error().joined();
  // The empty shared string gives an empty cell between the two "s" cells, which keeps the later
  // cell in its column.
  EXPECT_EQ(read_all(std::move(book)), (std::vector<Grid>{{{"s", "", "s"}}}));
}

TEST(OoxmlTest, ChartSheetsAreListedWithAnEmptyRange) {
  auto book = open_ooxml(spreadsheet_fixture("chart.xlsx"));
  ASSERT_TRUE(book) << book.error().joined();
  EXPECT_EQ((*book)->sheet_names(), (std::vector<std::string>{"Figures", "Chart1"}));
  const Grid figures = {{"month", "total"}, {"1", "10"}, {"2", "20"}};
  // The chart sheet keeps its place in the name list and reads as an empty grid, so sheet indices
  // still match the names.
  EXPECT_EQ(read_all(std::move(book)), (std::vector<Grid>{figures, {}}));
}

TEST(OoxmlTest, RefusesFaultySheetsWithClearErrors) {
  auto book = open_ooxml(spreadsheet_fixture("faults.xlsx"));
  ASSERT_TRUE(book) << book.error().joined();
  const std::string bad_reference = "a cell reference is malformed or lies beyond XFD1048576";
  // Each sheet in the fixture is named after the fault it holds. Only the start of each message is
  // compared, so detail the XML parser adds after it, as in the unclosed case, is not checked.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"reference", bad_reference},
      {"past last column", bad_reference},
      {"past last row", bad_reference},
      {"row number", "a row number is malformed or lies beyond row 1048576"},
      {"string index", "cell A1: a cell refers to a shared string past the end of the table"},
      {"number", "cell A1: a cell holds a malformed number"},
      {"error", "cell A1: a cell holds an unknown error value"},
      {"unclosed", "xl/worksheets/sheet8.xml: line 1"},
  };
  // The loop indexes want by sheet, so a sheet count that differs stops the test first.
  ASSERT_EQ((*book)->sheet_names().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*book)->sheet_names()[i], want[i].first);
    auto range = (*book)->read_range(i);
    ASSERT_FALSE(range) << want[i].first;
    // A cell's fault names the cell.
    EXPECT_EQ(range.error().joined().substr(0, want[i].second.size()), want[i].second)
        << range.error().joined();
  }
}

TEST(XlsbTest, ReadsTheSampleAndListsChartSheets) {
  const Grid sample = {
      {"name", "integer", "float", "fraction", "negative zero", "flag", "error", "date"},
      {"Mira Halvorsk", "7", "7", "7.25", "0", "true", "#DIV/0!", "45306"},
      {"", "", "", "", "", "", "", ""},
      {"Tomas Brenn", "", "2.5", "false", "", "", "", "45306.25"},
      {"", "-3", "rich", "formula", "#N/A", "", "", ""},
  };
  EXPECT_EQ(read_all(open_xlsb(spreadsheet_fixture("values.xlsb"))), std::vector<Grid>{sample});

  // As with xlsx, the chart sheet is listed and reads as an empty grid.
  auto book = open_xlsb(spreadsheet_fixture("with_chart.xlsb"));
  ASSERT_TRUE(book) << book.error().joined();
  EXPECT_EQ((*book)->sheet_names(), (std::vector<std::string>{"Data", "Chart1"}));
  EXPECT_EQ(read_all(std::move(book)), (std::vector<Grid>{{{"a"}, {"1"}}, {}}));
}

TEST(OoxmlTest, EachReaderOpensOnlyItsOwnFormat) {
  struct Case {
    Result<Workbook> (*open)(const std::filesystem::path&);
    std::string file;
    std::string want;
  };
  // Each reader fails on the other formats at its first step. open_ooxml parses xl/workbook.bin as
  // XML and stops at its first byte, and it finds no workbook part named in an ODS package.
  // open_xlsb reports a missing xl/workbook.bin for both other formats.
  const Case cases[] = {
      {open_ooxml, "values.xlsb", "xl/workbook.bin: line 1: Start tag expected, '<' not found"},
      {open_ooxml, "values.ods", "the package names no workbook part"},
      {open_xlsb, "values.xlsx", "the package holds no xl/workbook.bin"},
      {open_xlsb, "values.ods", "the package holds no xl/workbook.bin"},
  };
  for (const Case& c : cases) {
    auto book = c.open(spreadsheet_fixture(c.file));
    ASSERT_FALSE(book) << c.file;
    EXPECT_EQ(book.error().message(), c.want) << c.file;
  }
  // Both readers refuse the legacy binary file; only the failure is checked, not the message.
  EXPECT_FALSE(open_ooxml(spreadsheet_fixture("values.xls")));
  EXPECT_FALSE(open_xlsb(spreadsheet_fixture("values.xls")));
}

}  // namespace
}  // namespace kivo::import
