// The record reader is ours: the one BIFF library Debian offers turns dates
// into text and has no boolean or error cells.
#include "import/biff.hpp"

#include <fmt/format.h>

#include "base/compound_file.hpp"
#include "import/binary.hpp"

namespace kivo::import {
namespace {

// Record types this reader acts on; records of any other type are passed over by read_globals and
// read_cell.
enum RecordType : uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kRString = 0x00D6,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kBof = 0x0809,
};

// bof_kind accepts only this version; the two substream kinds are checked against a BOF record's
// second field.
constexpr uint16_t kBiff8 = 0x0600;
constexpr uint16_t kGlobalsSubstream = 0x0005;
constexpr uint16_t kWorksheetSubstream = 0x0010;

// The one error for every field that a record's data is too short to hold.
Error cut_short() {
  return Error("a workbook record runs past the end of its stream");
}

// A record's data followed by the data of the CONTINUE records after it.
// Strings may run on into the next part; each part they run into starts with
// a fresh option byte that says whether the rest is stored in one byte
// (Latin-1 code points) or two (UTF-16) per character.
class Parts {
 public:
  // `parts` must hold at least one part, since read indexes parts_[part_] before checking
  // anything.
  explicit Parts(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}

  // Copies n bytes and moves on to the next part whenever the current one is used up, so a field
  // may straddle a CONTINUE boundary; with `out` null the bytes are only passed over. Returns
  // false when the parts run out, and the bytes taken so far stay consumed.
  bool read(void* out, size_t n) {
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
      if (pos_ == parts_[part_].size() && !next_part()) return false;
      const size_t take = std::min(n, parts_[part_].size() - pos_);
      if (dst != nullptr) {
        std::memcpy(dst, parts_[part_].data() + pos_, take);
        dst += take;
      }
      pos_ += take;
      n -= take;
    }
    return true;
  }
  bool skip(size_t n) { return read(nullptr, n); }
  bool u8(uint8_t& v) { return read(&v, 1); }
  bool u16(uint16_t& v) { return read(&v, 2); }
  bool u32(uint32_t& v) { return read(&v, 4); }

  // `count` characters, the first ones in the form `wide` says.
  bool chars(size_t count, bool wide, std::string& out) {
    // Units are gathered as UTF-16 and converted once at the end, so one-byte characters become
    // the same code units as two-byte ones.
    std::u16string units;
    // The reservation is capped at the bytes left, so a count of 65535 with 10 bytes remaining
    // reserves only 10.
    units.reserve(std::min(count, left_hint()));
    for (size_t i = 0; i < count; ++i) {
      // Whenever a character would start at the end of a part (the first one included), the next
      // part's option byte is read, and its bit 0 sets the width for the characters after it.
      if (pos_ == parts_[part_].size()) {
        if (!next_part()) return false;
        uint8_t option = 0;
        if (!u8(option)) return false;
        wide = (option & 1) != 0;
      }
      if (wide) {
        uint16_t unit = 0;
        if (!u16(unit)) return false;
        units.push_back(static_cast<char16_t>(unit));
      } else {
        uint8_t byte = 0;
        if (!u8(byte)) return false;
        units.push_back(byte);
      }
    }
    // Appends to `out` and does not replace it.
    append_utf16(out, units);
    return true;
  }

  // XLUnicodeString: 16-bit count, option byte, characters.
  bool unicode_string(std::string& out) {
    uint16_t count = 0;
    uint8_t option = 0;
    return u16(count) && u8(option) && chars(count, (option & 1) != 0, out);
  }

 private:
  // At the last part it returns false and leaves the position at that part's end.
  bool next_part() {
    if (part_ + 1 >= parts_.size()) return false;
    ++part_;
    pos_ = 0;
    return true;
  }
  size_t left_hint() const {
    size_t n = parts_[part_].size() - pos_;
    for (size_t i = part_ + 1; i < parts_.size(); ++i) n += parts_[i].size();
    return n;
  }

  std::vector<std::string_view> parts_;
  size_t part_ = 0;
  size_t pos_ = 0;
};

// `data` views the stream held by the Records walker, so it is valid only while that stream lives.
struct Record {
  uint16_t type = 0;
  std::string_view data;
  size_t continues_end = 0;  // stream offset after the CONTINUE records that follow
};

// Walks the records of a stream from an offset.
class Records {
 public:
  Records(std::string_view stream, size_t offset) : stream_(stream), pos_(offset) {}

  // False at the end of the stream; an error when a record is cut short.
  Result<bool> next(Record& record) {
    // Each record is a four-byte header (type, then data size, both 16-bit) followed by its data.
    if (pos_ >= stream_.size()) return false;
    auto header = read_header(pos_);
    if (!header) return fail(header.error());
    record.type = header->first;
    record.data = stream_.substr(pos_ + 4, header->second);
    pos_ += 4 + header->second;
    return true;
  }

  // The data of the CONTINUE records right after the last record, which are consumed.
  Result<std::vector<std::string_view>> continues(std::string_view first) {
    std::vector<std::string_view> parts{first};
    // Stops without consuming at the first record that is not CONTINUE, or when fewer than four
    // bytes are left for a header.
    while (pos_ + 4 <= stream_.size()) {
      auto header = read_header(pos_);
      if (!header) return fail(header.error());
      if (header->first != kContinue) break;
      parts.push_back(stream_.substr(pos_ + 4, header->second));
      pos_ += 4 + header->second;
    }
    return parts;
  }

 private:
  Result<std::pair<uint16_t, uint16_t>> read_header(size_t at) const {
    ByteCursor cursor(stream_.substr(at));
    uint16_t type = 0, size = 0;
    // The size must fit in the bytes after the header, so every substr taken from a header stays
    // inside the stream.
    if (!cursor.u16(type) || !cursor.u16(size) || size > cursor.left()) return fail(cut_short());
    return std::pair{type, size};
  }

  std::string_view stream_;
  size_t pos_ = 0;
};

// `offset` is the stream position of the sheet's BOF record.
struct SheetEntry {
  uint32_t offset = 0;
  uint8_t kind = 0;  // 0 worksheet, 1 macro sheet, 2 chart
};

// The first count is read and not used; exactly `unique` strings are then read from the SST data
// and its CONTINUE records.
Result<std::vector<std::string>> read_shared_strings(std::vector<std::string_view> parts) {
  Parts in(std::move(parts));
  uint32_t total = 0, unique = 0;
  if (!in.u32(total) || !in.u32(unique)) return fail(cut_short());
  std::vector<std::string> strings;
  for (uint32_t i = 0; i < unique; ++i) {
    uint16_t count = 0;
    uint8_t option = 0;
    uint16_t runs = 0;
    uint32_t extra = 0;
    std::string text;
    // Option bit 0x08 adds a 16-bit run count and bit 0x04 a 32-bit extension size; after the
    // characters, four bytes per run and then the extension bytes are skipped. Any of these cut
    // short fails the whole table.
    if (!in.u16(count) || !in.u8(option) || ((option & 0x08) != 0 && !in.u16(runs)) ||
        ((option & 0x04) != 0 && !in.u32(extra)) || !in.chars(count, (option & 1) != 0, text) ||
        !in.skip(size_t{runs} * 4) || !in.skip(extra))
      return fail("the shared string table holds fewer strings than it says");
    strings.push_back(std::move(text));
  }
  return strings;
}

Result<uint16_t> bof_kind(std::string_view data) {
  ByteCursor in(data);
  uint16_t version = 0, kind = 0;
  if (!in.u16(version) || !in.u16(kind)) return fail(cut_short());
  if (version != kBiff8) return fail("the workbook is not in the BIFF8 format");
  return kind;
}

class BiffReader final : public WorkbookReader {
 public:
  static Result<Workbook> open(std::string stream) {
    // The constructor is private, so the reader is made with new.
    auto reader = std::unique_ptr<BiffReader>(new BiffReader(std::move(stream)));
    // The globals are read here, so a bad or encrypted workbook fails at open and not at its first
    // sheet.
    if (auto ok = reader->read_globals(); !ok) return fail(ok.error());
    return Workbook(std::move(reader));
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Result<Range> read_range(size_t sheet) override {
    RangeBuilder range;
    // at() throws std::out_of_range for an index past the sheets; it does not fail through Result.
    const SheetEntry& entry = sheets_.at(sheet);
    // Macro sheets and charts give an empty range.
    if (entry.kind != 0) return std::move(range).finish();
    if (entry.offset >= stream_.size())
      return fail("a sheet starts past the end of the workbook stream");
    Records records(stream_, entry.offset);
    Record record;
    auto more = records.next(record);
    if (!more) return fail(more.error());
    if (!*more || record.type != kBof) return fail("a sheet does not start with a BOF record");
    auto kind = bof_kind(record.data);
    if (!kind) return fail(kind.error());
    // A BOF of any other substream kind also gives an empty range.
    if (*kind != kWorksheetSubstream) return std::move(range).finish();

    int depth = 1;  // charts embedded in a sheet are substreams of their own
    std::optional<std::pair<uint16_t, uint16_t>> pending_string;
    // Each nested BOF raises depth and each EOF lowers it, so a chart inside the sheet goes from 2
    // back to 1; the sheet's own EOF brings depth to 0, and only records at depth 1 are cells of
    // this sheet.
    while (depth > 0) {
      more = records.next(record);
      if (!more) return fail(more.error());
      if (!*more) return fail("a sheet ends without an EOF record");
      if (record.type == kBof) {
        ++depth;
        continue;
      }
      if (record.type == kEof) {
        --depth;
        continue;
      }
      if (depth != 1) continue;
      // A STRING record holds a formula's text result; its CONTINUE records are taken with it, and
      // the text goes to the cell that the last formula left pending. A STRING with nothing
      // pending is read and dropped.
      if (record.type == kString) {
        auto parts = records.continues(record.data);
        if (!parts) return fail(parts.error());
        std::string text;
        if (!Parts(std::move(*parts)).unicode_string(text)) return fail(cut_short());
        if (pending_string) {
          if (auto ok = range.put(pending_string->first, pending_string->second, std::move(text));
              !ok)
            return fail(ok.error());
          pending_string.reset();
        }
        continue;
      }
      if (auto ok = read_cell(record, range, pending_string); !ok) return fail(ok.error());
    }
    return std::move(range).finish();
  }

 private:
  explicit BiffReader(std::string stream) : stream_(std::move(stream)) {}

  Result<> read_globals() {
    Records records(stream_, 0);
    Record record;
    auto more = records.next(record);
    if (!more) return fail(more.error());
    if (!*more || record.type != kBof)
      return fail("the workbook stream does not start with a BOF record");
    auto kind = bof_kind(record.data);
    if (!kind) return fail(kind.error());
    if (*kind != kGlobalsSubstream)
      return fail("the workbook stream does not start with its globals");
    // The first EOF ends the globals; sheets and the shared strings are collected until then.
    for (;;) {
      more = records.next(record);
      if (!more) return fail(more.error());
      if (!*more) return fail("the workbook globals end without an EOF record");
      switch (record.type) {
        case kEof:
          return {};
        // An encrypted workbook is refused as soon as its FILEPASS record is met.
        case kFilePass:
          return fail("the workbook is encrypted");
        case kBoundSheet: {
          ByteCursor in(record.data);
          SheetEntry entry;
          uint8_t visibility = 0, count = 0, option = 0;
          // BOUNDSHEET data: the offset of the sheet's BOF, its visibility, its kind, the name's
          // length in characters and an option byte; the name follows.
          if (!in.u32(entry.offset) || !in.u8(visibility) || !in.u8(entry.kind) || !in.u8(count) ||
              !in.u8(option))
            return fail(cut_short());
          std::string name;
          // The name is read from this record's data alone, as a single part.
          if (!Parts({record.data.substr(in.position())}).chars(count, (option & 1) != 0, name))
            return fail(cut_short());
          if (entry.kind == 6) break;  // a Visual Basic module, not a sheet
          // sheets_ and names_ grow together, so index i in either belongs to the same sheet.
          sheets_.push_back(entry);
          names_.push_back(std::move(name));
          break;
        }
        case kSst: {
          // The SST's CONTINUE records are consumed here; a later SST record would replace the
          // table.
          auto parts = records.continues(record.data);
          if (!parts) return fail(parts.error());
          auto strings = read_shared_strings(std::move(*parts));
          if (!strings) return fail(strings.error());
          shared_ = std::move(*strings);
          break;
        }
        default:
          break;
      }
    }
  }

  Result<> read_cell(const Record& record, RangeBuilder& range,
                     std::optional<std::pair<uint16_t, uint16_t>>& pending_string) {
    // Every cell record starts with row, column and style, except MULRK, which has no single
    // style.
    ByteCursor in(record.data);
    uint16_t row = 0, column = 0, style = 0;
    switch (record.type) {
      case kNumber: {
        double value = 0;
        if (!in.u16(row) || !in.u16(column) || !in.u16(style) || !in.f64(value))
          return fail(cut_short());
        return range.put(row, column, value);
      }
      case kRk: {
        uint32_t rk = 0;
        if (!in.u16(row) || !in.u16(column) || !in.u16(style) || !in.u32(rk))
          return fail(cut_short());
        return put_rk(range, row, column, rk);
      }
      case kMulRk: {
        // After row and first column come six bytes per cell (style, RK) and a final two-byte last
        // column; the `>= 8` test keeps those two bytes from being read as a cell. Two cells take
        // 4 + 12 + 2 = 18 bytes: 14, then 8, then 2 bytes are left, so the loop puts columns c and
        // c+1 and stops.
        if (!in.u16(row) || !in.u16(column)) return fail(cut_short());
        // Six bytes per cell, then the last column.
        while (in.left() >= 8) {
          uint32_t rk = 0;
          in.u16(style);
          in.u32(rk);
          if (auto ok = put_rk(range, row, column++, rk); !ok) return ok;
        }
        return {};
      }
      case kLabelSst: {
        uint32_t index = 0;
        if (!in.u16(row) || !in.u16(column) || !in.u16(style) || !in.u32(index))
          return fail(cut_short());
        // An index past the table fails the sheet rather than giving an empty cell.
        if (index >= shared_.size())
          return fail("a cell refers to a shared string past the end of the table");
        return range.put(row, column, shared_[index]);
      }
      case kLabel:
      case kRString: {
        std::string text;
        // The string is read from this record alone; whatever follows it in the record is not
        // read.
        if (!in.u16(row) || !in.u16(column) || !in.u16(style) ||
            !Parts({record.data.substr(in.position())}).unicode_string(text))
          return fail(cut_short());
        return range.put(row, column, std::move(text));
      }
      case kBoolErr: {
        uint8_t value = 0, is_error = 0;
        if (!in.u16(row) || !in.u16(column) || !in.u16(style) || !in.u8(value) || !in.u8(is_error))
          return fail(cut_short());
        // A zero flag makes `value` a boolean, where any nonzero byte is true; otherwise `value`
        // is an error code.
        if (is_error == 0) return range.put(row, column, value != 0);
        return put_error(range, row, column, value);
      }
      case kFormula: {
        std::string_view result;
        // A formula clears any text still pending from an earlier one, so a STRING record fills
        // only the latest formula's cell.
        pending_string.reset();
        if (!in.u16(row) || !in.u16(column) || !in.u16(style) || !in.bytes(8, result))
          return fail(cut_short());
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(result[i]); };
        // Unless bytes 6 and 7 are both 0xFF, the eight bytes are the result as a double;
        // otherwise byte 0 tags the kind of result and byte 2 holds its boolean or error code.
        if (byte(6) != 0xFF || byte(7) != 0xFF) {
          double value = 0;
          ByteCursor(result).f64(value);
          return range.put(row, column, value);
        }
        switch (byte(0)) {
          case 0:  // the text follows in a STRING record
            pending_string.emplace(row, column);
            return {};
          case 1:
            return range.put(row, column, byte(2) != 0);
          case 2:
            return put_error(range, row, column, byte(2));
          default:  // 3: the empty text
            return {};
        }
      }
      default:
        return {};
    }
  }

  // rk_value gives an integer or a double, and either is put as it is: rk 0x192 puts the integer
  // 100, and 0x193 the double 1.0.
  static Result<> put_rk(RangeBuilder& range, uint16_t row, uint16_t column, uint32_t rk) {
    return std::visit([&](auto value) { return range.put(row, column, value); }, rk_value(rk));
  }
  static Result<> put_error(RangeBuilder& range, uint16_t row, uint16_t column, uint8_t code) {
    // A code that error_from_code does not know fails the whole sheet.
    auto error = error_from_code(code);
    if (!error) return fail("a cell holds an unknown error value");
    return range.put(row, column, *error);
  }

  std::string stream_;
  std::vector<std::string> names_;
  std::vector<SheetEntry> sheets_;
  std::vector<std::string> shared_;
};

}  // namespace

Result<Workbook> open_biff_stream(std::string stream) {
  return BiffReader::open(std::move(stream));
}

Result<Workbook> open_biff(const std::filesystem::path& path) {
  auto file = compound::CompoundFile::open(path);
  if (!file) return fail(file.error());
  // A compound file with a "Book" stream and no "Workbook" stream is refused as BIFF5.
  if (!file->has_stream("Workbook")) {
    if (file->has_stream("Book")) return fail("BIFF5 workbooks (before 1997) are not supported");
    return fail("the file holds no workbook stream");
  }
  // The whole stream is read into memory; the reader owns it, and every record and part views into
  // it.
  auto stream = file->read_stream("Workbook");
  if (!stream) return fail(stream.error());
  return open_biff_stream(std::move(*stream));
}

}  // namespace kivo::import
