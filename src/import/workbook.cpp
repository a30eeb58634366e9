/*
 * Opens a workbook in one of four spreadsheet formats and writes each of its sheets as a table.
 * open_workbook picks the reader by file extension, or tries each format in turn. import_workbook
 * then reads the sheets one at a time in the workbook's order, turns each range into a header and
 * text rows, and hands them to write_table.
 */
#include "import/workbook.hpp"

#include <fmt/format.h>

#include "base/sqlite.hpp"
#include "import/biff.hpp"
#include "import/file_name.hpp"
#include "import/ods.hpp"
#include "import/ooxml.hpp"
#include "import/table.hpp"

namespace kivo::import {
namespace {

using Opener = Result<Workbook> (*)(const std::filesystem::path&);

struct Format {
  // Three slots fit the longest list; shorter lists leave empty views, which the lookup skips.
  std::string_view extensions[3];
  Opener open;
};

// In the order the formats are tried when the extension names none of them.
constexpr Format kFormats[] = {
    {{"xls", "xla"}, open_biff},
    {{"xlsx", "xlsm", "xlam"}, open_ooxml},
    {{"xlsb"}, open_xlsb},
    {{"ods"}, open_ods},
};

// Header and data rows of a range: rows whose texts are all empty are
// dropped, the others kept up to their last non-empty text (write_table
// counts missing cells as empty).
void sheet_texts(const Range& range, std::vector<std::string>& header, TextRows& rows) {
  header.assign(range.width, std::string());
  const std::vector<PlacedCell>& cells = range.cells;
  std::vector<std::string> texts;
  size_t k = 0;
  while (k < cells.size()) {
    const uint32_t row = cells[k].row;
    texts.clear();
    for (; k < cells.size() && cells[k].row == row; ++k) {
      // Row 0 is the range's topmost valued row, so it always becomes the header; its empty texts
      // stay as blank entries.
      if (row == 0) {
        header[cells[k].column] = cell_text(cells[k].value);
        continue;
      }
      std::string text = cell_text(cells[k].value);
      if (text.empty()) continue;
      // A row's cells come by increasing column, so this only grows the row, filling skipped
      // columns with empty text.
      texts.resize(cells[k].column + 1);
      texts[cells[k].column] = std::move(text);
    }
    if (texts.empty()) continue;
    for (const std::string& text : texts) rows.add_cell(text);
    rows.end_row();
  }
}

// What an error while a sheet is read or written begins with.
std::string sheet_context(const std::filesystem::path& file, std::string_view sheet) {
  return fmt::format("{}: sheet {}", display(file), sheet);
}

}  // namespace

Result<Workbook> open_workbook(const std::filesystem::path& file) {
  const std::optional<std::string> ext = extension(file);
  for (const Format& format : kFormats)
    for (std::string_view known : format.extensions)
      if (!known.empty() && ext == known) return format.open(file);
  for (const Format& format : kFormats)
    if (auto book = format.open(file)) return book;
  return fail("Cannot detect file format");
}

Result<std::vector<std::string>> import_workbook(ImportContext& context,
                                                 const std::filesystem::path& file) {
  auto book = open_workbook(file);
  if (!book) return fail(book.error().context(fmt::format("opening {}", display(file))));
  auto db = context.original();
  if (!db) return fail(db.error());

  const std::vector<std::string>& sheets = (*book)->sheet_names();
  std::vector<std::string> tables;
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::vector<std::string> header;
    TextRows rows;
    {
      auto range = (*book)->read_range(i);
      if (!range) return fail(range.error().context(sheet_context(file, sheets[i])));
      if (range->empty()) continue;
      sheet_texts(*range, header, rows);
    }
    const bool blank_header =
        std::all_of(header.begin(), header.end(), [](const std::string& h) { return h.empty(); });
    if (blank_header && rows.size() == 0) continue;
    // A lone sheet takes the file's stem as its table name; several sheets take their own names.
    const std::string base = sheets.size() == 1 ? table_base_name(file) : sheets[i];
    auto table = write_table(**db, base, header, rows);
    // Tables of earlier sheets were already committed by their own write_table calls, so they stay
    // after this failure.
    if (!table) return fail(table.error().context(sheet_context(file, sheets[i])));
    tables.push_back(std::move(*table));
  }
  return tables;
}

}  // namespace kivo::import
