// Written here because no library in Debian reads the binary workbook format.
#include "import/xlsb_records.hpp"

#include "import/binary.hpp"

namespace kivo::import {
namespace {

// The record types this reader acts on. read_xlsb_sheet treats every type up to kFormulaError,
// plus kCellRichText, as a cell, so a type added inside that range joins the cell path.
enum RecordType : uint32_t {
  kRowHeader = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellText = 6,
  kCellSharedText = 7,
  kFormulaText = 8,
  kFormulaNumber = 9,
  kFormulaBool = 10,
  kFormulaError = 11,
  kSharedStringItem = 19,
  kCellRichText = 62,
  kBundleSheet = 156,
};

// The one error for any record or string that ends before its part or its record does.
Error cut_short() {
  return Error("a binary workbook record runs past the end of its part");
}

// data views the bytes of the part the record came from, so it stays valid only as long as that
// part does.
struct Record {
  uint32_t type = 0;
  std::string_view data;
};

// Reads 7-bit groups, low group first, the high bit saying another follows.
bool varint(ByteCursor& in, int max_bytes, uint32_t& out) {
  // Example: bytes 0x94 0x01 give 0x14 from the first group and 1 shifted left by seven from the
  // second, 148 in all. When all max_bytes bytes carry the high bit, the read fails.
  out = 0;
  for (int i = 0; i < max_bytes; ++i) {
    uint8_t byte = 0;
    if (!in.u8(byte)) return false;
    out |= uint32_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// False at the end of the part; an error for a malformed or cut record.
Result<bool> next_record(ByteCursor& in, Record& record) {
  // The end counts only between records; a part that stops inside a type, a size or the data is
  // cut_short.
  if (in.at_end()) return false;
  uint32_t size = 0;
  if (!varint(in, 2, record.type) || !varint(in, 4, size) || !in.bytes(size, record.data))
    return fail(cut_short());
  return true;
}

// XLWideString: a 32-bit count of UTF-16 units, then the units.
bool wide_string(ByteCursor& in, std::string& out) {
  uint32_t count = 0;
  std::string_view bytes;
  // A count above half of in.left() is refused before any string is allocated.
  if (!in.u32(count) || count > in.left() / 2 || !in.bytes(size_t{count} * 2, bytes)) return false;
  std::u16string units(count, u'\0');
  // The bytes are copied as they are, so each pair of bytes becomes one unit in the machine's byte
  // order.
  std::memcpy(units.data(), bytes.data(), bytes.size());
  append_utf16(out, units);
  return true;
}

// As wide_string; a count of 0xFFFFFFFF stands for no string.
bool nullable_wide_string(ByteCursor& in, std::string& out) {
  // The count is read from a copy of the cursor, so for a real string wide_string reads it again
  // from the start. Only the no-string case commits the copy: it moves past the four count bytes
  // and leaves out unchanged.
  ByteCursor probe = in;
  uint32_t count = 0;
  if (!probe.u32(count)) return false;
  if (count == 0xFFFFFFFF) {
    in = probe;
    return true;
  }
  return wide_string(in, out);
}

}  // namespace

Result<std::vector<XlsbSheetEntry>> read_xlsb_workbook(std::string_view part) {
  std::vector<XlsbSheetEntry> sheets;
  ByteCursor in(part);
  Record record;
  for (;;) {
    auto more = next_record(in, record);
    if (!more) return fail(more.error());
    if (!*more) return sheets;
    if (record.type != kBundleSheet) continue;
    ByteCursor data(record.data);
    XlsbSheetEntry entry;
    // The first eight bytes of a sheet entry are passed over. The relation id may be absent; the
    // name may not.
    if (!data.skip(8) || !nullable_wide_string(data, entry.relation) ||
        !wide_string(data, entry.name))
      return fail(cut_short());
    sheets.push_back(std::move(entry));
  }
}

Result<std::vector<std::string>> read_xlsb_shared_strings(std::string_view part) {
  std::vector<std::string> strings;
  ByteCursor in(part);
  Record record;
  for (;;) {
    auto more = next_record(in, record);
    if (!more) return fail(more.error());
    if (!*more) return strings;
    if (record.type != kSharedStringItem) continue;
    ByteCursor data(record.data);
    std::string text;
    // One leading byte of each shared string item is skipped before its text.
    if (!data.skip(1) || !wide_string(data, text)) return fail(cut_short());
    strings.push_back(std::move(text));
  }
}

Result<Range> read_xlsb_sheet(std::string_view part, const std::vector<std::string>& shared) {
  RangeBuilder range;
  ByteCursor in(part);
  Record record;
  // Set by the last row header. Every cell record takes its row from it, so a cell that comes
  // before any header is an error.
  std::optional<uint32_t> row;
  for (;;) {
    auto more = next_record(in, record);
    if (!more) return fail(more.error());
    if (!*more) return std::move(range).finish();
    ByteCursor data(record.data);
    if (record.type == kRowHeader) {
      uint32_t r = 0;
      if (!data.u32(r)) return fail(cut_short());
      row = r;
      continue;
    }
    const bool is_cell = record.type <= kFormulaError || record.type == kCellRichText;
    if (!is_cell) continue;
    uint32_t column = 0, style = 0;
    // Column and style lead every cell record, blank ones included, so a blank record too short to
    // hold them fails.
    if (!data.u32(column) || !data.u32(style)) return fail(cut_short());
    if (!row) return fail("a cell of a binary sheet comes before its row");
    Cell value;
    switch (record.type) {
      case kCellBlank:
        continue;
      case kCellRk: {
        uint32_t rk = 0;
        if (!data.u32(rk)) return fail(cut_short());
        // rk_value gives one of its variant's types, and the visitor turns whichever it is into a
        // Cell.
        value = std::visit([](auto v) { return Cell(v); }, rk_value(rk));
        break;
      }
      case kCellError:
      case kFormulaError: {
        uint8_t code = 0;
        if (!data.u8(code)) return fail(cut_short());
        auto error = error_from_code(code);
        if (!error) return fail("a cell holds an unknown error value");
        value = *error;
        break;
      }
      case kCellBool:
      case kFormulaBool: {
        uint8_t b = 0;
        if (!data.u8(b)) return fail(cut_short());
        value = b != 0;
        break;
      }
      case kCellReal:
      case kFormulaNumber: {
        double d = 0;
        if (!data.f64(d)) return fail(cut_short());
        value = d;
        break;
      }
      case kCellText:
      case kFormulaText: {
        std::string text;
        if (!wide_string(data, text)) return fail(cut_short());
        value = std::move(text);
        break;
      }
      case kCellRichText: {
        std::string text;
        if (!data.skip(1) || !wide_string(data, text)) return fail(cut_short());
        value = std::move(text);
        break;
      }
      case kCellSharedText: {
        uint32_t index = 0;
        if (!data.u32(index)) return fail(cut_short());
        if (index >= shared.size())
          return fail("a cell refers to a shared string past the end of the table");
        // The shared string is copied into the cell. An index equal to shared.size() is already
        // past the end.
        value = shared[index];
        break;
      }
      default:
        continue;
    }
    // A failure of range.put ends the whole sheet with that error.
    if (auto ok = range.put(*row, column, std::move(value)); !ok) return fail(ok.error());
  }
}

}  // namespace kivo::import
