/*
 * Tests spreadsheet cell handling: the fixed text each cell kind renders to, and conversion of
 * error values to and from codes and texts. It also tests RangeBuilder, which collects cells put
 * in any order; finish() turns them into a Range trimmed to the rectangle of cells that hold
 * values. Each put is checked against the sheet's limits and against the column limit of a table,
 * and a refused put returns an error instead of growing the range.
 */
#include "import/sheet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo::import {
namespace {

// Doubles holding whole numbers print without a fraction, and negative zero prints as 0. Large
// values print every digit with no exponent. Date serials print as numbers, and ISO texts print as
// they stand.
TEST(CellTextTest, EveryKindHasItsFixedText) {
  struct Case {
    Cell cell;
    std::string want;
  };
  const Case cases[] = {
      {std::monostate{}, ""},
      {std::string(" a b "), " a b "},
      {int64_t{7}, "7"},
      {int64_t{-42}, "-42"},
      {7.0, "7"},
      {-12.0, "-12"},
      {-0.0, "0"},
      {7.25, "7.25"},
      {0.1, "0.1"},
      {0.0000001, "0.0000001"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {1e20, "100000000000000000000"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {true, "true"},
      {false, "false"},
      {DateTimeSerial{45306}, "45306"},
      {DateTimeSerial{45306.25}, "45306.25"},
      {IsoDateTime{"2024-01-15"}, "2024-01-15"},
      {IsoDuration{"PT06H00M00S"}, "PT06H00M00S"},
      {CellError::Null, "#NULL!"},
      {CellError::DivZero, "#DIV/0!"},
      {CellError::Value, "#VALUE!"},
      {CellError::Ref, "#REF!"},
      {CellError::Name, "#NAME?"},
      {CellError::Num, "#NUM!"},
      {CellError::NotAvailable, "#N/A"},
      {CellError::GettingData, "#DATA!"},
  };
  for (const Case& c : cases) EXPECT_EQ(cell_text(c.cell), c.want) << c.want;
}

// Each code maps to an error whose text maps back to the same error. error_from_text also accepts
// "#GETTING_DATA" and is case sensitive. A code missing from the table gives no value.
TEST(CellTextTest, ErrorValuesFromCodesAndTexts) {
  const std::pair<uint32_t, std::string_view> codes[] = {
      {0x00, "#NULL!"}, {0x07, "#DIV/0!"}, {0x0F, "#VALUE!"}, {0x17, "#REF!"},
      {0x1D, "#NAME?"}, {0x24, "#NUM!"},   {0x2A, "#N/A"},    {0x2B, "#DATA!"},
  };
  for (const auto& [code, text] : codes) {
    auto from_code = error_from_code(code);
    ASSERT_TRUE(from_code) << text;
    EXPECT_EQ(cell_text(*from_code), text);
    EXPECT_EQ(error_from_text(text), from_code);
  }
  EXPECT_EQ(error_from_text("#GETTING_DATA"), CellError::GettingData);
  EXPECT_FALSE(error_from_code(0x01));
  EXPECT_FALSE(error_from_text("#div/0!"));
}

// Rows 3 to 5 and columns 2 to 4 hold values, which gives 3 by 3. Cells are rebased to the
// top-left, so (5, 3) becomes row 2, column 1.
TEST(RangeBuilderTest, RangeIsTheRectangleOfValuedCells) {
  RangeBuilder builder;
  // Two blank columns left and three blank rows above; empty cells outside
  // the data do not widen the range.
  ASSERT_TRUE(builder.put(3, 2, std::string("a")));
  ASSERT_TRUE(builder.put(3, 4, 1.5));
  ASSERT_TRUE(builder.put(5, 3, true));
  ASSERT_TRUE(builder.put(0, 0, std::monostate{}));
  ASSERT_TRUE(builder.put(900, 25, std::string()));
  // finish is called on an rvalue, so the builder is used up by it.
  Range range = std::move(builder).finish();
  EXPECT_EQ(range.rows, 3u);
  EXPECT_EQ(range.width, 3u);
  ASSERT_EQ(range.cells.size(), 3u);
  EXPECT_EQ(range.cells[0].row, 0u);
  EXPECT_EQ(range.cells[0].column, 0u);
  EXPECT_EQ(range.cells[1].column, 2u);
  EXPECT_EQ(range.cells[2].row, 2u);
  EXPECT_EQ(range.cells[2].column, 1u);
}

// Cells come out sorted by row, then column. The second put at (2, 0) replaces the first instead
// of adding a cell, so two cells remain.
TEST(RangeBuilderTest, OutOfOrderCellsAreSortedAndTheLastAtAPositionWins) {
  RangeBuilder builder;
  ASSERT_TRUE(builder.put(2, 0, std::string("late")));
  ASSERT_TRUE(builder.put(0, 1, std::string("first")));
  ASSERT_TRUE(builder.put(2, 0, std::string("later")));
  Range range = std::move(builder).finish();
  ASSERT_EQ(range.cells.size(), 2u);
  EXPECT_EQ(cell_text(range.cells[0].value), "first");
  EXPECT_EQ(cell_text(range.cells[1].value), "later");
  EXPECT_EQ(range.cells[1].row, 2u);
}

TEST(RangeBuilderTest, RefusesPositionsBeyondTheSheetAndRangesWiderThanATable) {
  RangeBuilder far;
  EXPECT_TRUE(far.put(kMaxSheetRows - 1, kMaxSheetColumns - 1, int64_t{1}));
  EXPECT_FALSE(far.put(kMaxSheetRows, 0, int64_t{1}));
  EXPECT_FALSE(far.put(0, kMaxSheetColumns, int64_t{1}));

  RangeBuilder wide;
  ASSERT_TRUE(wide.put(0, 10, int64_t{1}));
  ASSERT_TRUE(wide.put(0, 10 + kMaxTableColumns - 1, int64_t{1}));
  // Columns 10 to 10 + kMaxTableColumns - 1 already fill the table limit. Column 9 lies inside the
  // sheet but would widen the range by one past it, so put refuses it.
  auto refused = wide.put(5, 9, int64_t{1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "a sheet is wider than the 2000 columns a table can have");
}

}  // namespace
}  // namespace kivo::import
