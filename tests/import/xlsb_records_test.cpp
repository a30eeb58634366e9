/*
 * Builds binary workbook parts byte by byte and feeds them to read_xlsb_workbook,
 * read_xlsb_shared_strings and read_xlsb_sheet. Each record is a varint type, a varint size, then
 * its data; the helpers lay out numbers, UTF-16 strings, rows and cells inside that frame. The
 * sheet test checks every cell kind through the resulting Grid, and the refusal test pairs each
 * malformed part with the exact error message.
 */
#include "import/xlsb_records.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "import/grid.hpp"

namespace kivo::import {
namespace {

// Numbers are copied in host byte order, so these bytes match a little-endian layout only on a
// little-endian host.
std::string u8(uint8_t v) {
  return std::string(1, static_cast<char>(v));
}
std::string u32(uint32_t v) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &v, 4);
  return out;
}
std::string f64(double v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}
// Seven bits per byte, low bits first, the high bit set while more follow; 148 becomes 0x94 0x01.
std::string varint(uint32_t v) {
  std::string out;
  do {
    uint8_t byte = v & 0x7F;
    v >>= 7;
    out += u8(byte | (v ? 0x80 : 0));
  } while (v);
  return out;
}
std::string record(uint32_t type, const std::string& data) {
  // Both the type and the size are varints, so a type of 148 or a size above 127 takes two bytes.
  return varint(type) + varint(static_cast<uint32_t>(data.size())) + data;
}
std::string wide(std::u16string_view s) {
  // The count is in UTF-16 code units, so the emoji below, a surrogate pair, counts as 2.
  std::string out = u32(static_cast<uint32_t>(s.size()));
  for (char16_t c : s) out += u8(c & 0xFF) + u8(c >> 8);
  return out;
}
std::string row(uint32_t r) {
  // The row index comes first; the 13 zero bytes fill the rest of the row record.
  return record(0, u32(r) + std::string(13, '\0'));
}
std::string cell(uint32_t type, uint32_t column, const std::string& value) {
  // Every cell starts with its column and four zero bytes before the kind-specific value.
  return record(type, u32(column) + u32(0) + value);
}

TEST(XlsbRecordsTest, ReadsTheWorkbookSheetListAndSharedStrings) {
  const std::string book = record(131, "") + record(143, "") +
                           record(156, u32(0) + u32(1) + wide(u"rId1") + wide(u"Ventes \u20ac")) +
                           record(156, u32(1) + u32(2) + u32(0xFFFFFFFF) + wide(u"Hidden")) +
                           record(144, "") + record(132, "");
  auto sheets = read_xlsb_workbook(book);
  ASSERT_TRUE(sheets) << sheets.error().joined();
  ASSERT_EQ(sheets->size(), 2u);
  EXPECT_EQ((*sheets)[0].name, "Ventes \u20ac");
  EXPECT_EQ((*sheets)[0].relation, "rId1");
  EXPECT_EQ((*sheets)[1].name, "Hidden");
  EXPECT_EQ((*sheets)[1].relation, "");

  auto strings =
      read_xlsb_shared_strings(record(159, u32(2) + u32(2)) + record(19, u8(0) + wide(u"a")) +
                               record(19, u8(1) + wide(u"\U0001F600") + u32(0)) + record(160, ""));
  ASSERT_TRUE(strings) << strings.error().joined();
  EXPECT_EQ(*strings, (std::vector<std::string>{"a", "\U0001F600"}));
}

TEST(XlsbRecordsTest, ReadsEveryKindOfCellRecord) {
  const std::vector<std::string> shared = {"shared"};
  // A record type of two bytes (BrtWsDim, 148) and one whose size needs two.
  const std::string sheet =
      record(129, "") + record(148, std::string(16, '\0')) + record(145, "") + row(2) +
      cell(1, 0, "") + cell(2, 1, u32((7u << 2) | 2)) + cell(3, 2, u8(0x07)) + cell(4, 3, u8(1)) +
      cell(5, 4, f64(-0.0)) + cell(6, 5, wide(u"text")) + cell(7, 6, u32(0)) + row(3) +
      cell(8, 1, wide(u"formula") + std::string(2, '\0')) +
      cell(9, 2, f64(7.25) + std::string(2, '\0')) + cell(10, 3, u8(0) + std::string(2, '\0')) +
      cell(11, 4, u8(0x2B) + std::string(2, '\0')) +
      cell(62, 5, u8(1) + wide(std::u16string(200, u'y')) + u32(0)) + record(146, "") +
      record(130, "");
  // The sheet's one shared string fills the cell of type 7, which refers to index 0.
  auto range = read_xlsb_sheet(sheet, shared);
  ASSERT_TRUE(range) << range.error().joined();
  const Grid want = {
      {"7", "#DIV/0!", "true", "0", "text", "shared"},
      {"formula", "7.25", "false", "#DATA!", std::string(200, 'y'), ""},
  };
  EXPECT_EQ(grid(*range), want);
}

TEST(XlsbRecordsTest, RefusesBrokenRecordsWithClearErrors) {
  struct Case {
    std::string name;
    std::string part;
    std::string want;
  };
  // Every framing or length fault reports this one message.
  const std::string cut = "a binary workbook record runs past the end of its part";
  const Case cases[] = {
      {"record past its part", row(0) + varint(5) + varint(50) + "abc", cut},
      {"type longer than two bytes", u8(0x80) + u8(0x80) + u8(0x01) + u8(0), cut},
      {"size longer than four bytes", u8(1) + u8(0x80) + u8(0x80) + u8(0x80) + u8(0x80) + u8(1),
       cut},
      {"string longer than its record", row(0) + cell(6, 0, u32(1000) + "ab"), cut},
      {"cell before its row", cell(5, 0, f64(1)), "a cell of a binary sheet comes before its row"},
      {"shared string past the table", row(0) + cell(7, 0, u32(1)),
       "a cell refers to a shared string past the end of the table"},
      {"unknown error", row(0) + cell(3, 0, u8(0x05)), "a cell holds an unknown error value"},
      {"row past the last", row(1048576) + cell(5, 0, f64(1)),
       "a cell lies beyond the last row or column a sheet can have"},
  };
  for (const Case& c : cases) {
    auto range = read_xlsb_sheet(c.part, {"only"});
    ASSERT_FALSE(range) << c.name;
    EXPECT_EQ(range.error().message(), c.want) << c.name;
  }
  // The name's length says 9 units but no bytes follow.
  EXPECT_FALSE(read_xlsb_workbook(record(156, u32(0) + u32(1) + wide(u"rId1") + u32(9))));
  // A length of 4 units needs 8 bytes, and only 2 are there.
  EXPECT_FALSE(read_xlsb_shared_strings(record(19, u8(0) + u32(4) + "ab")));
}

}  // namespace
}  // namespace kivo::import
