#include "import/ooxml.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/compound_file.hpp"
#include "base/xml.hpp"
#include "base/zip.hpp"
#include "import/binary.hpp"
#include "import/package.hpp"
#include "import/xlsb_records.hpp"

namespace kivo::import {
namespace {

constexpr std::string_view kRelationshipNamespaces[] = {
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "http://purl.oclc.org/ooxml/officeDocument/relationships",
};

struct SheetPart {
  std::string part;
  bool worksheet = false;  // chart, dialog and macro sheets have no cells read
};

const Relationship* find_by_id(const std::vector<Relationship>& relationships,
                               std::string_view id) {
  for (const Relationship& r : relationships)
    if (r.id == id) return &r;
  return nullptr;
}

Result<SheetPart> sheet_part(const std::vector<Relationship>& relationships, std::string_view id) {
  const Relationship* relationship = find_by_id(relationships, id);
  if (relationship == nullptr) return fail("a sheet of the workbook has no part");
  return SheetPart{relationship->target, relationship_is(*relationship, "worksheet")};
}

// Reads a stream of <si> items: the text of their <t> elements, runs
// included, phonetic runs (<rPh>) left out.
Result<std::vector<std::string>> read_shared_strings(const zip::Archive& archive,
                                                     const std::string& part) {
  auto reader = stream_xml(archive, part);
  if (!reader) return fail(reader.error());
  std::vector<std::string> strings;
  std::string text;
  bool in_item = false, in_text = false;
  int phonetic = 0;
  for (;;) {
    auto more = reader->next();
    if (!more) return fail(more.error());
    if (!*more) return strings;
    switch (reader->kind()) {
      case xml::Kind::element: {
        const std::string_view name = reader->name();
        if (name == "si") {
          text.clear();
          in_item = !reader->is_empty_element();
          if (!in_item) strings.emplace_back();
        } else if (name == "rPh" && !reader->is_empty_element()) {
          ++phonetic;
        } else if (name == "t" && in_item && phonetic == 0) {
          in_text = !reader->is_empty_element();
        }
        break;
      }
      case xml::Kind::end_element: {
        const std::string_view name = reader->name();
        if (name == "si" && in_item) {
          strings.push_back(unescape_ooxml(text));
          in_item = false;
        } else if (name == "rPh" && phonetic > 0) {
          --phonetic;
        } else if (name == "t") {
          in_text = false;
        }
        break;
      }
      case xml::Kind::text:
        if (in_text) text += reader->value();
        break;
      default:
        break;
    }
  }
}

// One <c> element while it is read.
struct CellReading {
  std::optional<std::string> reference;
  std::string type;
  std::string value;        // of <v>
  std::string inline_text;  // of <is>
  bool has_value = false;
  bool has_inline = false;
};

Result<Cell> cell_value(const CellReading& c, const std::vector<std::string>& shared) {
  const std::string_view type = c.type;
  if (type == "inlineStr") return Cell(unescape_ooxml(c.inline_text));
  if (!c.has_value) return Cell();
  if (type == "s") {
    // Other readers open a cell with an empty index as an empty cell.
    if (c.value.empty()) return Cell();
    size_t index = 0;
    const auto [end, ec] = std::from_chars(c.value.data(), c.value.data() + c.value.size(), index);
    if (ec != std::errc() || end != c.value.data() + c.value.size())
      return fail("a cell's shared string index is not a number");
    if (index >= shared.size())
      return fail("a cell refers to a shared string past the end of the table");
    return Cell(shared[index]);
  }
  if (type == "str") return Cell(unescape_ooxml(c.value));
  if (type == "b") return Cell(c.value == "1" || c.value == "true");
  if (type == "e") {
    auto error = error_from_text(c.value);
    if (!error) return fail("a cell holds an unknown error value");
    return Cell(*error);
  }
  if (type == "d") return Cell(IsoDateTime{c.value});
  auto number = parse_number(c.value);
  if (!number) return fail("a cell holds a malformed number");
  return Cell(*number);
}

Result<Range> read_worksheet(const zip::Archive& archive, const std::string& part,
                             const std::vector<std::string>& shared) {
  auto reader = stream_xml(archive, part);
  if (!reader) return fail(reader.error());
  RangeBuilder range;
  int64_t row = -1;
  uint64_t next_column = 0;
  std::optional<CellReading> cell;
  bool in_value = false, in_inline = false, in_text = false;
  int phonetic = 0;

  const auto finish_cell = [&]() -> Result<> {
    uint64_t r = row < 0 ? 0 : static_cast<uint64_t>(row);
    uint64_t column = next_column;
    if (cell->reference) {
      auto position = parse_cell_reference(*cell->reference);
      if (!position) return fail("a cell reference is malformed or lies beyond XFD1048576");
      r = position->row;
      column = position->column;
    }
    next_column = column + 1;
    auto value = cell_value(*cell, shared);
    cell.reset();
    if (!value)
      return fail(value.error().context(fmt::format("cell {}", cell_reference(r, column))));
    return range.put(r, column, std::move(*value));
  };

  for (;;) {
    auto more = reader->next();
    if (!more) return fail(more.error());
    if (!*more) break;
    switch (reader->kind()) {
      case xml::Kind::element: {
        const std::string_view name = reader->name();
        const bool empty = reader->is_empty_element();
        if (name == "row") {
          if (auto r = reader->attribute("r")) {
            uint64_t number = 0;
            const auto [end, ec] = std::from_chars(r->data(), r->data() + r->size(), number);
            if (ec != std::errc() || end != r->data() + r->size() || number == 0 ||
                number > kMaxSheetRows)
              return fail("a row number is malformed or lies beyond row 1048576");
            row = static_cast<int64_t>(number) - 1;
          } else {
            ++row;
          }
          next_column = 0;
        } else if (name == "c") {
          cell.emplace();
          cell->reference = reader->attribute("r");
          cell->type = reader->attribute("t").value_or("n");
          if (empty)
            if (auto ok = finish_cell(); !ok) return fail(ok.error());
        } else if (cell && name == "v") {
          cell->has_value = true;
          in_value = !empty;
        } else if (cell && name == "is") {
          cell->has_inline = true;
          in_inline = !empty;
        } else if (in_inline && name == "rPh") {
          if (!empty) ++phonetic;
        } else if (in_inline && name == "t" && phonetic == 0) {
          in_text = !empty;
        }
        break;
      }
      case xml::Kind::end_element: {
        const std::string_view name = reader->name();
        if (name == "c" && cell) {
          if (auto ok = finish_cell(); !ok) return fail(ok.error());
        } else if (name == "v") {
          in_value = false;
        } else if (name == "is") {
          in_inline = false;
        } else if (name == "rPh" && phonetic > 0) {
          --phonetic;
        } else if (name == "t") {
          in_text = false;
        }
        break;
      }
      case xml::Kind::text:
        if (in_value) cell->value += reader->value();
        if (in_text) cell->inline_text += reader->value();
        break;
      default:
        break;
    }
  }
  return std::move(range).finish();
}

std::optional<std::string> relationship_id(const xml::Node& sheet) {
  for (std::string_view ns : kRelationshipNamespaces)
    if (auto id = sheet.attribute("id", ns)) return id;
  return std::nullopt;
}

// What the package readers share: the archive, the listed sheets with their
// parts, and the shared strings, read once.
class PackageReader : public WorkbookReader {
 public:
  explicit PackageReader(zip::Archive archive) : archive_(std::move(archive)) {}

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Result<Range> read_range(size_t sheet) override {
    const SheetPart& part = parts_.at(sheet);
    if (!part.worksheet) return Range{};
    return read_sheet(part.part);
  }

  // Lists the sheets and reads the shared strings.
  virtual Result<> read_workbook() = 0;

 protected:
  virtual Result<Range> read_sheet(const std::string& part) = 0;

  Result<> add_sheet(std::string name, const std::vector<Relationship>& relationships,
                     std::string_view id) {
    auto found = sheet_part(relationships, id);
    if (!found) return fail(found.error());
    parts_.push_back(std::move(*found));
    names_.push_back(std::move(name));
    return {};
  }

  // The workbook's shared strings part, when it has one.
  const Relationship* shared_strings(const std::vector<Relationship>& relationships) const {
    const Relationship* strings = find_relationship(relationships, "sharedStrings");
    return strings != nullptr && archive_.contains(strings->target) ? strings : nullptr;
  }

  zip::Archive archive_;
  std::vector<std::string> shared_;

 private:
  std::vector<std::string> names_;
  std::vector<SheetPart> parts_;
};

template <class Reader>
Result<Workbook> open_package(const std::filesystem::path& path) {
  auto archive = zip::Archive::open(path);
  if (!archive) {
    // A workbook saved with a password is a compound file around the
    // encrypted package, not a zip archive.
    auto compound = compound::CompoundFile::open(path);
    if (compound && compound->has_stream("EncryptedPackage")) {
      return fail("the workbook is encrypted");
    }
    return fail(archive.error());
  }
  auto book = std::make_unique<Reader>(std::move(*archive));
  if (auto ok = book->read_workbook(); !ok) return fail(ok.error());
  return Workbook(std::move(book));
}

class OoxmlReader final : public PackageReader {
 public:
  using PackageReader::PackageReader;

  Result<> read_workbook() override {
    auto part = workbook_part(archive_);
    if (!part) return fail(part.error());
    auto relationships = read_relationships(archive_, *part);
    if (!relationships) return fail(relationships.error());
    auto bytes = archive_.read(*part);
    if (!bytes) return fail(bytes.error());
    auto document = xml::parse_xml(*bytes, *part);
    if (!document) return fail(document.error());
    const xml::Node sheets = document->root().child("sheets");
    if (!sheets) return fail("the workbook part lists no sheets");
    for (xml::Node sheet = sheets.first_child(); sheet; sheet = sheet.next_sibling()) {
      if (sheet.kind() != xml::Kind::element || sheet.name() != "sheet") continue;
      auto id = relationship_id(sheet);
      if (!id) return fail("a sheet of the workbook has no part");
      if (auto ok = add_sheet(sheet.attribute("name").value_or(""), *relationships, *id); !ok)
        return ok;
    }
    if (const Relationship* strings = shared_strings(*relationships)) {
      auto shared = read_shared_strings(archive_, strings->target);
      if (!shared) return fail(shared.error());
      shared_ = std::move(*shared);
    }
    return {};
  }

 private:
  Result<Range> read_sheet(const std::string& part) override {
    return read_worksheet(archive_, part, shared_);
  }
};

class XlsbReader final : public PackageReader {
 public:
  using PackageReader::PackageReader;

  Result<> read_workbook() override {
    static constexpr std::string_view kWorkbook = "xl/workbook.bin";
    if (!archive_.contains(kWorkbook)) return fail("the package holds no xl/workbook.bin");
    auto bytes = archive_.read(kWorkbook);
    if (!bytes) return fail(bytes.error());
    auto sheets = read_xlsb_workbook(*bytes);
    if (!sheets) return fail(sheets.error());
    auto relationships = read_relationships(archive_, kWorkbook);
    if (!relationships) return fail(relationships.error());
    for (XlsbSheetEntry& sheet : *sheets)
      if (auto ok = add_sheet(std::move(sheet.name), *relationships, sheet.relation); !ok)
        return ok;
    if (const Relationship* strings = shared_strings(*relationships)) {
      auto part = archive_.read(strings->target);
      if (!part) return fail(part.error());
      auto shared = read_xlsb_shared_strings(*part);
      if (!shared) return fail(shared.error());
      shared_ = std::move(*shared);
    }
    return {};
  }

 private:
  Result<Range> read_sheet(const std::string& part) override {
    auto bytes = archive_.read(part);
    if (!bytes) return fail(bytes.error());
    return read_xlsb_sheet(*bytes, shared_);
  }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Workbook> open_ooxml(const std::filesystem::path& path) {
  return open_package<OoxmlReader>(path);
}
Result<Workbook> open_xlsb(const std::filesystem::path& path) {
  return open_package<XlsbReader>(path);
}

std::optional<CellPosition> parse_cell_reference(std::string_view reference) {
  size_t i = 0;
  uint32_t column = 0;
  while (i < reference.size() && reference[i] >= 'A' && reference[i] <= 'Z' && i < 3)
    column = column * 26 + static_cast<uint32_t>(reference[i++] - 'A' + 1);
  if (i == 0 || column > kMaxSheetColumns) return std::nullopt;
  uint32_t row = 0;
  const char* digits = reference.data() + i;
  const char* end = reference.data() + reference.size();
  if (digits == end || *digits == '0') return std::nullopt;
  const auto [stop, ec] = std::from_chars(digits, end, row);
  if (ec != std::errc() || stop != end || row > kMaxSheetRows) return std::nullopt;
  return CellPosition{row - 1, column - 1};
}

std::string unescape_ooxml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::u16string units;  // escaped code units waiting to be joined into pairs
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '_' && i + 7 <= text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
      int unit = 0;
      bool hex = true;
      for (size_t k = i + 2; k < i + 6 && hex; ++k) {
        const int d = hex_digit(text[k]);
        hex = d >= 0;
        unit = unit * 16 + d;
      }
      if (hex) {
        units.push_back(static_cast<char16_t>(unit));
        i += 7;
        continue;
      }
    }
    if (!units.empty()) {
      append_utf16(out, units);
      units.clear();
    }
    out += text[i++];
  }
  append_utf16(out, units);
  return out;
}

}  // namespace kivo::import
