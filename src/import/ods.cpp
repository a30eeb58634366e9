#include "import/ods.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/xml.hpp"
#include "base/zip.hpp"
#include "import/package.hpp"

namespace kivo::import {
namespace {

constexpr std::string_view kMimeType = "application/vnd.oasis.opendocument.spreadsheet";
constexpr std::string_view kContent = "content.xml";
constexpr std::string_view kManifest = "META-INF/manifest.xml";
constexpr size_t kManifestLimit = size_t{1} << 20;
constexpr std::string_view kOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kTable = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr std::string_view kText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr std::string_view kCalcExt =
    "urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0";

// A repeat count attribute: 1 when absent, an error when not a positive number.
Result<uint64_t> repeat_count(const xml::Reader& reader, std::string_view name) {
  auto text = reader.attribute(name, kTable);
  if (!text) return 1;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size() || n == 0)
    return fail("a repeat count is not a positive number");
  return n;
}

// The attributes of a <table:table-cell> that decide its value.
struct CellStart {
  uint64_t repeat = 1;
  std::string type;  // office:value-type
  std::optional<std::string> value, date, time, boolean, string;
  bool error = false;  // calcext:value-type="error"
};

Result<Cell> cell_value(const CellStart& c, const std::string& text) {
  const std::string_view type = c.type;
  if (c.error) {
    if (auto error = error_from_text(text)) return Cell(*error);
    return Cell(text);
  }
  if (type == "float" || type == "percentage" || type == "currency") {
    if (!c.value) return Cell();
    auto number = parse_number(*c.value);
    if (!number) return fail("a cell holds a malformed number");
    return Cell(*number);
  }
  if (type == "date") return c.date ? Cell(IsoDateTime{*c.date}) : Cell();
  if (type == "time") return c.time ? Cell(IsoDuration{*c.time}) : Cell();
  if (type == "boolean") return c.boolean ? Cell(*c.boolean == "true") : Cell();
  if (type == "string" && c.string) return Cell(*c.string);
  return Cell(text);
}

class OdsReader final : public WorkbookReader {
 public:
  static Result<Workbook> open(const std::filesystem::path& path) {
    auto archive = zip::Archive::open(path);
    if (!archive) return fail(archive.error());
    if (!archive->contains("mimetype")) return fail("the package holds no mimetype");
    auto mime = archive->read("mimetype", 256);
    if (!mime) return fail(mime.error());
    if (*mime != kMimeType) return fail("the package is not an OpenDocument spreadsheet");
    if (!archive->contains(kContent)) return fail("the package holds no content.xml");
    // A password-protected file keeps its parts encrypted; only the manifest
    // says so. A manifest that cannot be read says nothing.
    if (auto manifest = archive->read(kManifest, kManifestLimit);
        manifest && manifest->find("encryption-data") != std::string::npos) {
      return fail("the workbook is encrypted");
    }
    auto book = std::unique_ptr<OdsReader>(new OdsReader(std::move(*archive)));
    if (auto ok = book->list_tables(); !ok) return fail(ok.error());
    return Workbook(std::move(book));
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Result<Range> read_range(size_t sheet) override {
    auto reader = stream_xml(archive_, std::string(kContent));
    if (!reader) return fail(reader.error());
    // Skip to the sheet's table.
    size_t seen = 0;
    for (;;) {
      auto more = reader->next();
      if (!more) return fail(more.error());
      if (!*more) return fail("a sheet of the workbook is missing");
      if (is_table(*reader)) {
        if (seen == sheet) break;
        ++seen;
      }
    }
    if (reader->is_empty_element()) return Range{};
    return read_table(*reader);
  }

 private:
  explicit OdsReader(zip::Archive archive) : archive_(std::move(archive)) {}

  // A sheet: a table right inside office:spreadsheet (document-content,
  // body, spreadsheet, table), not one nested in a cell or a shape.
  static bool is_table(const xml::Reader& reader) {
    return reader.kind() == xml::Kind::element && reader.depth() == 3 && reader.name() == "table" &&
           reader.namespace_uri() == kTable;
  }

  Result<> list_tables() {
    auto reader = stream_xml(archive_, std::string(kContent));
    if (!reader) return fail(reader.error());
    for (;;) {
      auto more = reader->next();
      if (!more) return fail(more.error());
      if (!*more) return {};
      if (is_table(*reader)) names_.push_back(reader->attribute("name", kTable).value_or(""));
    }
  }

  // Reads from just after <table:table> to its end.
  static Result<Range> read_table(xml::Reader& reader) {
    RangeBuilder range;
    const int table_depth = reader.depth();
    uint64_t row = 0, column = 0, repeated = 0;
    uint64_t row_repeat = 1;
    uint64_t row_text = 0;                             // bytes of text in row_cells
    std::vector<std::pair<uint64_t, Cell>> row_cells;  // the valued cells of the row being read
    std::optional<CellStart> cell;
    std::string text;
    int paragraphs = 0;     // paragraphs of the cell begun so far
    int in_paragraph = 0;   // depth of text:p / text:h
    int in_annotation = 0;  // comments are not cell text
    int nested_table = -1;  // depth of a table inside this one, whose cells are not this sheet's

    const auto finish_cell = [&]() -> Result<> {
      auto value = cell_value(*cell, text);
      if (!value)
        return fail(value.error().context(fmt::format("cell {}", cell_reference(row, column))));
      const uint64_t repeat = cell->repeat;
      cell.reset();
      if (has_value(*value)) {
        if (repeat > 1 && (repeated += repeat) > kMaxRepeatedCells)
          return fail(fmt::format("a sheet repeats its cells beyond {} cells", kMaxRepeatedCells));
        // The row's copies are made before the sheet counts them.
        if (auto ok = range.room_for(repeat, text_bytes(*value)); !ok) return ok;
        row_text += repeat * text_bytes(*value);
        if (auto ok = range.room_for(1, row_text); !ok) return ok;
        for (uint64_t k = 0; k < repeat; ++k) {
          if (column + k >= kMaxSheetColumns)
            return fail("a cell lies beyond the last row or column a sheet can have");
          row_cells.emplace_back(column + k, *value);
        }
      }
      column += repeat;
      return {};
    };
    const auto finish_row = [&]() -> Result<> {
      if (!row_cells.empty()) {
        if (row_repeat > 1 && (repeated += (row_repeat - 1) * row_cells.size()) > kMaxRepeatedCells)
          return fail(fmt::format("a sheet repeats its cells beyond {} cells", kMaxRepeatedCells));
        if (auto ok = range.room_for(row_repeat, row_text); !ok) return ok;
        row_text = 0;
        for (uint64_t k = 0; k < row_repeat; ++k)
          for (const auto& [c, value] : row_cells)
            if (auto ok = range.put(row + k, c, value); !ok) return ok;
        row_cells.clear();
      }
      row += row_repeat;
      return {};
    };

    for (;;) {
      auto more = reader.next();
      if (!more) return fail(more.error());
      if (!*more) return fail("a table of the workbook is cut short");
      const xml::Kind kind = reader.kind();
      if (kind == xml::Kind::end_element && reader.depth() == table_depth) break;
      if (nested_table >= 0) {
        if (kind == xml::Kind::end_element && reader.depth() == nested_table) nested_table = -1;
        continue;
      }
      const std::string_view name = reader.name();
      const std::string_view ns = reader.namespace_uri();
      const bool empty = reader.is_empty_element();
      if (kind == xml::Kind::element) {
        if (in_annotation > 0) {
          if (!empty && ns == kOffice && name == "annotation") ++in_annotation;
          continue;
        }
        if (ns == kTable && name == "table-row") {
          auto repeat = repeat_count(reader, "number-rows-repeated");
          if (!repeat) return fail(repeat.error());
          row_repeat = *repeat;
          column = 0;
          if (empty)
            if (auto ok = finish_row(); !ok) return fail(ok.error());
        } else if (ns == kTable && (name == "table-cell" || name == "covered-table-cell")) {
          cell.emplace();
          auto repeat = repeat_count(reader, "number-columns-repeated");
          if (!repeat) return fail(repeat.error());
          cell->repeat = *repeat;
          cell->type = reader.attribute("value-type", kOffice).value_or("");
          cell->value = reader.attribute("value", kOffice);
          cell->date = reader.attribute("date-value", kOffice);
          cell->time = reader.attribute("time-value", kOffice);
          cell->boolean = reader.attribute("boolean-value", kOffice);
          cell->string = reader.attribute("string-value", kOffice);
          cell->error = reader.attribute("value-type", kCalcExt) == "error";
          text.clear();
          paragraphs = 0;
          if (empty)
            if (auto ok = finish_cell(); !ok) return fail(ok.error());
        } else if (ns == kTable && name == "table") {
          if (!empty) nested_table = reader.depth();
        } else if (cell && ns == kOffice && name == "annotation") {
          if (!empty) in_annotation = 1;
        } else if (cell && ns == kText && (name == "p" || name == "h")) {
          if (paragraphs++ > 0) text += '\n';
          if (!empty) ++in_paragraph;
        } else if (in_paragraph > 0 && ns == kText) {
          if (name == "s") {
            auto count = reader.attribute("c", kText);
            uint64_t n = 1;
            if (count) {
              const auto [end, ec] =
                  std::from_chars(count->data(), count->data() + count->size(), n);
              if (ec != std::errc() || end != count->data() + count->size())
                return fail("a run of spaces has a malformed count");
            }
            if (n > kMaxSpaceRun) return fail("a run of spaces is longer than a cell can hold");
            // Runs of spaces are what lets a few bytes of the file make a
            // long text: one cell's is bounded by what a value may hold.
            if (text.size() + n > kMaxCellTextBytes)
              return fail(fmt::format("a cell's text is longer than the {} MiB a value may hold",
                                      kMaxCellTextBytes >> 20));
            text.append(n, ' ');
          } else if (name == "tab") {
            text += '\t';
          } else if (name == "line-break") {
            text += '\n';
          }
        }
      } else if (kind == xml::Kind::end_element) {
        if (in_annotation > 0) {
          if (ns == kOffice && name == "annotation") --in_annotation;
          continue;
        }
        if (ns == kTable && name == "table-row") {
          if (auto ok = finish_row(); !ok) return fail(ok.error());
        } else if (ns == kTable && (name == "table-cell" || name == "covered-table-cell") && cell) {
          if (auto ok = finish_cell(); !ok) return fail(ok.error());
        } else if (ns == kText && (name == "p" || name == "h") && in_paragraph > 0) {
          --in_paragraph;
        }
      } else if (kind == xml::Kind::text && in_paragraph > 0 && in_annotation == 0) {
        text += reader.value();
      }
    }
    return std::move(range).finish();
  }

  zip::Archive archive_;
  std::vector<std::string> names_;
};

}  // namespace

Result<Workbook> open_ods(const std::filesystem::path& path) {
  return OdsReader::open(path);
}

}  // namespace kivo::import
