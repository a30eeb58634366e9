/*
 * Tests the BIFF8 workbook reader on streams built byte by byte. Small helpers encode integers low
 * byte first, records as type, length and data, BOF and EOF records and one-byte strings.
 * `workbook` lays out the globals, one BOUNDSHEET per sheet with its computed offset, and then
 * each sheet's substream. `read_sheet` opens such a stream and turns one sheet's range into a
 * `Grid`. The tests cover every cell record kind, shared strings split over CONTINUE records
 * (including randomized tables from `SstWriter`), which sheet kinds are listed, and the error
 * messages given at open and at read. A last group reads .xls fixture files.
 */
#include "import/biff.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "import/binary.hpp"
#include "import/grid.hpp"

namespace kivo::import {
namespace {

std::string u8(uint8_t v) {
  return std::string(1, static_cast<char>(v));
}
// Low byte first, so 0x0809 becomes the bytes 0x09 then 0x08.
std::string u16(uint16_t v) {
  return u8(v & 0xFF) + u8(v >> 8);
}
// Two 16-bit halves, low half first, giving four little-endian bytes.
std::string u32(uint32_t v) {
  return u16(v & 0xFFFF) + u16(v >> 16);
}
// Copies the double's eight bytes in the host's memory order.
std::string f64(double v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}
// Each record has a 4-byte header (type and data length) ahead of its data, which is why
// `workbook` counts 4 bytes per record on top of its data.
std::string record(uint16_t type, const std::string& data) {
  return u16(type) + u16(static_cast<uint16_t>(data.size())) + data;
}
// The version word 0x600 is the one the reader takes as BIFF8; the "biff5 bof" case below uses
// 0x500 instead. The kind word and 12 zero bytes bring the data to 16 bytes.
std::string bof(uint16_t kind) {
  return record(0x809, u16(0x600) + u16(kind) + std::string(12, '\0'));
}
std::string eof() {
  return record(0x0A, "");
}
// XLUnicodeString with one-byte characters.
std::string narrow(const std::string& s) {
  return u16(static_cast<uint16_t>(s.size())) + u8(0) + s;
}
// Row, column and format index 15: the 6-byte prefix that every cell record here starts with.
std::string cell(uint16_t row, uint16_t col) {
  return u16(row) + u16(col) + u16(15);
}

// `kind` is the sheet-type byte written into the BOUNDSHEET record. `bof_kind` is the kind word in
// the sheet substream's own BOF.
struct Sheet {
  std::string name;
  std::string records;  // between the sheet's BOF and EOF
  uint8_t kind = 0;
  uint16_t bof_kind = 0x10;
};

// A workbook stream: the globals (BOF, `globals`, one BOUNDSHEET per sheet,
// EOF), then each sheet's substream.
std::string workbook(const std::string& globals, const std::vector<Sheet>& sheets) {
  // Precomputes where the first sheet substream starts. Each BOUNDSHEET takes a 4-byte header, 8
  // fixed data bytes (offset, two flag bytes, name length, option byte) and the name. With empty
  // globals and one sheet "S", that gives 20 + 4 + 13 = 37.
  size_t size = bof(5).size() + globals.size() + eof().size();
  for (const Sheet& s : sheets) size += 4 + 8 + s.name.size();
  std::string head = bof(5) + globals;
  std::string body;
  for (const Sheet& s : sheets) {
    // A sheet starts at the end of the globals plus every substream already appended before it.
    const auto offset = static_cast<uint32_t>(size + body.size());
    head += record(0x85, u32(offset) + u8(0) + u8(s.kind) +
                             u8(static_cast<uint8_t>(s.name.size())) + u8(0) + s.name);
    body += bof(s.bof_kind) + s.records + eof();
  }
  return head + eof() + body;
}

// Returns an empty grid on failure so that the test goes on and reports the comparison as well.
Grid read_sheet(const std::string& stream, size_t sheet = 0) {
  auto book = open_biff_stream(stream);
  EXPECT_TRUE(book) << book.error().joined();
  if (!book) return {};
  auto range = (*book)->read_range(sheet);
  EXPECT_TRUE(range) << range.error().joined();
  return range ? grid(*range) : Grid{};
}

// Keeps the double's high 32 bits. For -2.5 that is 0xC0040000, whose two low flag bits are zero:
// an unscaled float.
uint32_t rk_float(double v) {
  return static_cast<uint32_t>(std::bit_cast<uint64_t>(v) >> 32);
}

TEST(BiffTest, ReadsEveryKindOfCellRecord) {
  // The shared string table holds a total count, a unique count, then the strings.
  const std::string sst = record(0xFC, u32(1) + u32(1) + narrow("shared"));
  // In RK values, bit 1 marks an integer and bit 0 a division by 100, so (725 << 2) | 3 reads as
  // 7.25. MULRK fills row 1 from column 0 to column 1 with two format/RK pairs. A FORMULA whose
  // result ends in 0xFFFF holds a string, boolean, error or empty result in its first byte. A
  // string result's text comes in the next STRING record, even with a shared formula record in
  // between.
  const std::string cells =
      record(0x203, cell(0, 0) + f64(7.25)) +             // NUMBER
      record(0x27E, cell(0, 1) + u32((7u << 2) | 2)) +    // RK integer
      record(0x27E, cell(0, 2) + u32((725u << 2) | 3)) +  // RK integer / 100
      record(0x27E, cell(0, 3) + u32(rk_float(-2.5))) +   // RK float
      record(0xBD, u16(1) + u16(0) + u16(15) + u32((1u << 2) | 2) + u16(15) +
                       u32(((static_cast<uint32_t>(-3)) << 2) | 2) + u16(1)) +  // MULRK
      record(0xFD, cell(1, 2) + u32(0)) +                                       // LABELSST
      record(0x204, cell(1, 3) + narrow("label")) +                             // LABEL
      record(0xD6, cell(2, 0) + narrow("rich") + u16(0)) +                      // RSTRING
      record(0x205, cell(2, 1) + u8(1) + u8(0)) +                               // BOOLERR: true
      record(0x205, cell(2, 2) + u8(0x07) + u8(1)) +                            // BOOLERR: #DIV/0!
      record(0x06, cell(3, 0) + f64(45306) + std::string(6, '\0')) +            // FORMULA: number
      record(0x06, cell(3, 1) + u8(0) + std::string(5, '\0') + u16(0xFFFF) + std::string(6, '\0')) +
      record(0x4BC, std::string(8, '\0')) +  // a shared formula between the cell and its text
      record(0x207, narrow("from formula")) +
      record(0x06, cell(3, 2) + u8(1) + u8(0) + u8(0) + std::string(3, '\0') + u16(0xFFFF) +
                       std::string(6, '\0')) +  // FORMULA: false
      record(0x06, cell(3, 3) + u8(2) + u8(0) + u8(0x2A) + std::string(3, '\0') + u16(0xFFFF) +
                       std::string(6, '\0')) +  // FORMULA: #N/A
      record(0x06, cell(4, 0) + u8(3) + std::string(5, '\0') + u16(0xFFFF) + std::string(6, '\0')) +
      record(0x201, cell(5, 3));  // BLANK: no value
  // Row 4 holds only an empty formula result and row 5 only a BLANK, so neither yields a row. Cell
  // (2,3) has no record and reads as "".
  const Grid want = {
      {"7.25", "7", "7.25", "-2.5"},
      {"1", "-3", "shared", "label"},
      {"rich", "true", "#DIV/0!", ""},
      {"45306", "from formula", "false", "#N/A"},
  };
  EXPECT_EQ(read_sheet(workbook(sst, {{"Data", cells}})), want);
}

// The first string declares 7 characters, but only "abc" fits. Its CONTINUE restarts with option
// byte 1, so the other four characters take two bytes each. The second string's 8 bytes of run
// data are split 4 and 4 over two CONTINUE records.
TEST(BiffTest, SharedStringsRunOnIntoContinueRecordsWithAFreshOptionByte) {
  // "abc" then, in the CONTINUE, "déf€" in two bytes per character; a
  // second string with two rich-text runs whose run data is split as well.
  std::string first = u16(7) + u8(0) + "abc";
  std::string rest = u8(1);
  for (char16_t ch : std::u16string(u"d\u00e9f\u20ac")) rest += u16(ch);
  rest +=
      u16(2) + u8(0x08 | 0x00) + u16(2) + "\xe9z" + u32(0);  // Latin-1 é, 2 runs, 4 of 8 run bytes
  const std::string sst =
      record(0xFC, u32(2) + u32(2) + first) + record(0x3C, rest) + record(0x3C, u32(0));
  const std::string cells = record(0xFD, cell(0, 0) + u32(0)) + record(0xFD, cell(0, 1) + u32(1));
  EXPECT_EQ(read_sheet(workbook(sst, {{"S", cells}})), (Grid{{"abcd\u00e9f\u20ac", "\u00e9z"}}));
}

// Writes a shared string table the way a writer may split it: records of
// at most `limit` bytes; a string header never split; characters split
// anywhere, the rest after a fresh option byte of either width when every
// remaining character fits in one byte; rich-text runs and extra data split
// anywhere without one.
class SstWriter {
 public:
  // Shares the test's generator, so record limits, widths and filler bytes all come from one
  // seeded sequence.
  SstWriter(size_t limit, std::mt19937& random) : limit_(limit), random_(random) {}

  void add(const std::u16string& text, uint16_t runs, uint32_t extra) {
    bool wide = !fits_in_byte(text, 0);
    std::string header = u16(static_cast<uint16_t>(text.size())) +
                         u8((wide ? 1 : 0) | (runs ? 0x08 : 0) | (extra ? 0x04 : 0));
    if (runs) header += u16(runs);
    if (extra) header += u32(extra);
    // Requires room for the header and one character, so a header never ends a record with all of
    // its characters in the next one.
    if (room() < header.size() + (wide ? 2 : 1)) next_part();
    current_ += header;
    for (size_t i = 0; i < text.size(); ++i) {
      if (room() < (wide ? 2u : 1u)) {
        next_part();
        // Two-byte width is forced if any remaining character needs it; otherwise the width is
        // chosen at random.
        wide = !fits_in_byte(text, i) || random_() % 2 == 0;
        current_ += u8(wide ? 1 : 0);
        ++switches_;
      }
      current_ += wide ? u16(text[i]) : u8(static_cast<uint8_t>(text[i]));
    }
    // Rich-text runs take 4 bytes each, followed by `extra` bytes. They continue across records
    // with no option byte.
    for (size_t i = 0; i < size_t{runs} * 4 + extra; ++i) {
      if (room() == 0) next_part();
      current_ += static_cast<char>(random_());
    }
  }

  // The first part becomes the SST record with both counts; every later part becomes a CONTINUE
  // record (0x3C).
  std::string finish(uint32_t count) {
    parts_.push_back(current_);
    std::string out = record(0xFC, u32(count) + u32(count) + parts_[0]);
    for (size_t i = 1; i < parts_.size(); ++i) out += record(0x3C, parts_[i]);
    return out;
  }
  size_t switches() const { return switches_; }

 private:
  static bool fits_in_byte(const std::u16string& text, size_t from) {
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                       [](char16_t c) { return c < 0x100; });
  }
  // The first part leaves 8 bytes for the two counts that `finish` prepends. With a limit of 12,
  // an empty first part has only 4 bytes of room.
  size_t room() const { return limit_ - current_.size() - (parts_.empty() ? 8 : 0); }
  void next_part() {
    parts_.push_back(current_);
    current_.clear();
  }

  size_t limit_;
  std::mt19937& random_;
  std::vector<std::string> parts_;
  std::string current_;
  // Counts the fresh option bytes written when a string's characters run on into a new record.
  size_t switches_ = 0;
};

// Each round builds up to 11 strings with record limits of 12 to 51 bytes. String i is placed at
// row i, column 0 through a LABELSST record.
TEST(BiffTest, SharedStringsSplitAnywhereReadBackOnGeneratedTables) {
  std::mt19937 random(16);
  const char16_t alphabet[] = {u'a', u'Z', u' ', 0xE9, 0xFF, 0x20AC, 0x4E2D, 0xD83D, 0xDE00};
  size_t switches = 0, rich = 0;
  for (int round = 0; round < 300; ++round) {
    SstWriter writer(12 + random() % 40, random);
    const uint32_t count = random() % 12;
    std::vector<std::string> want;
    std::string cells;
    for (uint32_t i = 0; i < count; ++i) {
      std::u16string text;
      const bool narrow_only = random() % 2 == 0;
      for (size_t n = random() % 30; n > 0; --n) {
        // The first five letters fit in one byte. A surrogate half is always added as the whole
        // pair U+1F600, so the text stays well formed.
        char16_t c = alphabet[random() % (narrow_only ? 5 : 9)];
        if (c == 0xD83D || c == 0xDE00)
          text += u"😀";  // a whole pair
        else
          text += c;
      }
      const auto runs = static_cast<uint16_t>(random() % 3 == 0 ? random() % 4 : 0);
      const uint32_t extra = random() % 3 == 0 ? random() % 9 : 0;
      rich += runs > 0 || extra > 0;
      writer.add(text, runs, extra);
      std::string utf8;
      append_utf16(utf8, text);
      want.push_back(utf8);
      cells += record(0xFD, cell(static_cast<uint16_t>(i), 0) + u32(i));
    }
    const std::string stream = workbook(writer.finish(count), {{"S", cells}});
    switches += writer.switches();
    auto book = open_biff_stream(stream);
    ASSERT_TRUE(book) << round << ": " << book.error().joined();
    auto range = (*book)->read_range(0);
    ASSERT_TRUE(range) << round << ": " << range.error().joined();
    std::vector<std::string> got(count);
    // Rows count from the range's first valued row, so `got` lines up with `expected`. The resize
    // then drops the unused slots at the end.
    for (const PlacedCell& c : range->cells) got.at(c.row) = cell_text(c.value);
    // Empty strings hold no value, so their rows are absent from the range:
    // compare from the first valued row on.
    const size_t first =
        std::find_if(want.begin(), want.end(), [](const std::string& w) { return !w.empty(); }) -
        want.begin();
    std::vector<std::string> expected(want.begin() + static_cast<std::ptrdiff_t>(first),
                                      want.end());
    got.resize(expected.size());
    EXPECT_EQ(got, expected) << round;
  }
  // The generated tables really split strings, switch widths and carry runs.
  EXPECT_GT(switches, 300u);
  EXPECT_GT(rich, 300u);
}

// Data's substream embeds a chart (its own BOF 0x20 through EOF), and the cell at (9,9) inside it
// must not appear. Module1 (kind 6) is left out of the list, so `read_range` indices follow the
// listed names: 0 is Chart1 and 2 is Macro1.
TEST(BiffTest, ListsChartAndMacroSheetsWithEmptyRangesButNoModules) {
  const std::string cells = record(0x203, cell(0, 0) + f64(1)) + bof(0x20) +
                            record(0x203, cell(9, 9) + f64(2)) + eof();  // embedded chart
  auto book = open_biff_stream(workbook(
      "", {{"Chart1", "", 2, 0x20}, {"Data", cells}, {"Macro1", "", 1, 0x40}, {"Module1", "", 6}}));
  ASSERT_TRUE(book) << book.error().joined();
  EXPECT_EQ((*book)->sheet_names(), (std::vector<std::string>{"Chart1", "Data", "Macro1"}));
  for (size_t i : {0, 2}) {
    auto range = (*book)->read_range(i);
    ASSERT_TRUE(range);
    EXPECT_TRUE(range->empty());
  }
  auto data = (*book)->read_range(1);
  ASSERT_TRUE(data);
  EXPECT_EQ(grid(*data), (Grid{{"1"}}));
}

TEST(BiffTest, RefusesBrokenAndHostileStreamsWithClearErrors) {
  struct Case {
    std::string name;
    std::string stream;
    std::string want;
  };
  const std::string ok_sheet = record(0x203, cell(0, 0) + f64(1));
  std::string past_end = workbook("", {{"S", ok_sheet}});
  past_end.resize(past_end.size() - 2);
  // "record past its stream" declares 40 data bytes but only 3 follow. "string longer than its
  // data" declares 60000 two-byte characters over 2 bytes.
  const Case at_open[] = {
      {"encrypted", workbook(record(0x2F, u16(1) + std::string(52, '\0')), {{"S", ok_sheet}}),
       "the workbook is encrypted"},
      {"biff5 bof", record(0x809, u16(0x500) + u16(5)) + eof(),
       "the workbook is not in the BIFF8 format"},
      {"not a bof", record(0x203, f64(1)), "the workbook stream does not start with a BOF record"},
      {"empty", "", "the workbook stream does not start with a BOF record"},
      {"record past its stream", bof(5) + u16(0x85) + u16(40) + "abc",
       "a workbook record runs past the end of its stream"},
      {"shared string count too large",
       workbook(record(0xFC, u32(3) + u32(3) + narrow("one")), {{"S", ok_sheet}}),
       "the shared string table holds fewer strings than it says"},
      {"string longer than its data",
       workbook(record(0xFC, u32(1) + u32(1) + u16(60000) + u8(1) + "ab"), {{"S", ok_sheet}}),
       "the shared string table holds fewer strings than it says"},
      {"no globals end", bof(5), "the workbook globals end without an EOF record"},
  };
  for (const Case& c : at_open) {
    auto book = open_biff_stream(c.stream);
    ASSERT_FALSE(book) << c.name;
    EXPECT_EQ(book.error().message(), c.want) << c.name;
  }

  // Drops the 4-byte EOF, which is the stream's last record and the sheet's end.
  std::string no_eof = workbook("", {{"S", ok_sheet}});
  no_eof.resize(no_eof.size() - 4);
  std::string far_sheet = workbook("", {{"S", ok_sheet}});
  // Cuts the sheet's BOF, its NUMBER record and its EOF, so the BOUNDSHEET offset equals the
  // stream's size.
  far_sheet.resize(far_sheet.size() - bof(0x10).size() - ok_sheet.size() - 4);
  const Case at_read[] = {
      {"shared string past the table", workbook("", {{"S", record(0xFD, cell(0, 0) + u32(0))}}),
       "a cell refers to a shared string past the end of the table"},
      {"short cell record", workbook("", {{"S", record(0x203, cell(0, 0) + "1234")}}),
       "a workbook record runs past the end of its stream"},
      {"unknown error code", workbook("", {{"S", record(0x205, cell(0, 0) + u8(0x03) + u8(1))}}),
       "a cell holds an unknown error value"},
      {"sheet without eof", no_eof, "a sheet ends without an EOF record"},
      {"sheet past the stream", far_sheet, "a sheet starts past the end of the workbook stream"},
      {"column past the last", workbook("", {{"S", record(0x203, cell(0, 20000) + f64(1))}}),
       "a cell lies beyond the last row or column a sheet can have"},
  };
  for (const Case& c : at_read) {
    auto book = open_biff_stream(c.stream);
    ASSERT_TRUE(book) << c.name << ": " << book.error().joined();
    auto range = (*book)->read_range(0);
    ASSERT_FALSE(range) << c.name;
    EXPECT_EQ(range.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kivo::import

namespace kivo::import {
namespace {

TEST(BiffFileTest, ReadsAWorkbookWrittenByAnotherProgram) {
  auto book = open_biff(spreadsheet_fixture("values.xls"));
  ASSERT_TRUE(book) << book.error().joined();
  EXPECT_EQ((*book)->sheet_names(), std::vector<std::string>{"Sheet1"});
  auto range = (*book)->read_range(0);
  ASSERT_TRUE(range) << range.error().joined();
  const Grid want = {
      {"name", "integer", "float", "fraction", "negative zero", "flag", "error", "date"},
      {"Mira Halvorsk", "7", "7", "7.25", "0", "true", "#DIV/0!", "45306"},
      {"", "", "", "", "", "", "", ""},
      {"Tomas Brenn", "", "2.5", "false", "", "", "", "45306.25"},
      {"", "-3", "", "", "", "", "", ""},
  };
  EXPECT_EQ(grid(*range), want);
}

TEST(BiffFileTest, SharedStringsSplitOverContinueRecordsReadBack) {
  auto book = open_biff(spreadsheet_fixture("long_strings.xls"));
  ASSERT_TRUE(book) << book.error().joined();
  auto range = (*book)->read_range(0);
  ASSERT_TRUE(range) << range.error().joined();
  // Each of the 600 rows holds one string, and `cells.at(i)` is taken as row i.
  ASSERT_EQ(range->rows, 600u);
  // The same texts as the generator's long_string(i).
  for (uint32_t i = 0; i < 600; ++i) {
    std::string want = fmt::format("row {} ", i);
    // For i = 4: "row 4 ", four "é" (since 4 % 3 is nonzero), then 44 "x".
    for (uint32_t k = 0; k < i % 11; ++k) want += i % 3 ? "\u00e9" : "\u20ac";
    want += std::string(40 + i % 37, 'x');
    ASSERT_EQ(cell_text(range->cells.at(i).value), want) << i;
  }
}

// The BIFF5 file is refused with its own message, while the other files fail earlier, as files
// that are not compound documents or cannot be read.
TEST(BiffFileTest, RefusesOtherFilesAtOpen) {
  struct Case {
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"biff5.xls", "BIFF5 workbooks (before 1997) are not supported"},
      {"Book.xls", "not a compound document file"},
      {"truncated/values.xls", "not a compound document file"},
      {"missing.xls", "the file cannot be read"},
  };
  for (const Case& c : cases) {
    auto book = open_biff(spreadsheet_fixture(c.file));
    ASSERT_FALSE(book) << c.file;
    EXPECT_EQ(book.error().message(), c.want) << c.file;
  }
}

}  // namespace
}  // namespace kivo::import
