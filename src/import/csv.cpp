#include "import/csv.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "import/file_name.hpp"
#include "platform/files.hpp"

namespace kivo::import {

std::string_view first_line(std::string_view text) {
  size_t end = text.find('\n');
  if (end == std::string_view::npos) return text;
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

char choose_delimiter(std::string_view line) {
  auto c = std::count(line.begin(), line.end(), ',');
  auto s = std::count(line.begin(), line.end(), ';');
  auto t = std::count(line.begin(), line.end(), '\t');
  char d = s < c ? ',' : ';';
  return t < std::max(c, s) ? d : '\t';
}

// Written here rather than taken from a library: the few settings below
// (quoting with "", no escape, no comments, CR, LF and CRLF ends, ragged
// records, empty lines skipped) are all it needs, and it fills one buffer
// for all cells instead of allocating per field.
//
// A quote that does not open a field is an ordinary character: a"b stays
// a"b. After the quote that closes a quoted field, the rest of the field up to
// the delimiter or line end is taken as it stands: "a"b, gives ab. A quoted
// field that is never closed runs to the end of the text.
CsvRecords read_csv(std::string_view text, char delimiter) {
  CsvRecords out;
  TextRows& rows = out.rows;
  bool in_header = true;
  std::string field;  // only the header's fields go through here
  size_t cells_in_record = 0;

  auto end_field = [&](std::string_view value) {
    if (in_header) {
      out.header.emplace_back(value);
    } else {
      rows.add_cell(value);
    }
    ++cells_in_record;
  };
  auto end_record = [&] {
    if (in_header) {
      in_header = false;
    } else {
      rows.end_row();
    }
    cells_in_record = 0;
  };

  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // At the start of a record: a line end here ends an empty line, skipped.
    if (cells_in_record == 0 && (text[i] == '\n' || text[i] == '\r')) {
      i += (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    // One field.
    field.clear();
    bool fast = true;  // the field is text[start, i) with nothing to unescape
    size_t start = i;
    if (text[i] == '"') {
      fast = false;
      ++i;
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
    }
    size_t rest = i;
    while (i < n && text[i] != delimiter && text[i] != '\n' && text[i] != '\r') ++i;
    if (fast) {
      end_field(text.substr(start, i - start));
    } else {
      field.append(text.substr(rest, i - rest));
      end_field(field);
    }
    if (i == n) break;
    if (text[i] == delimiter) {
      ++i;
      // A delimiter at the very end leaves one more, empty field.
      if (i == n) end_field({});
      continue;
    }
    i += (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
    end_record();
  }
  if (cells_in_record > 0) end_record();
  return out;
}

Result<std::string> import_csv(const std::filesystem::path& dataset_folder,
                               const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes)
    return std::unexpected(bytes.error().context(fmt::format("reading {}", display(path))));
  std::string_view content = *bytes;
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  const std::string text = utf8::lossy(content);
  bytes->clear();
  bytes->shrink_to_fit();

  CsvRecords records = read_csv(text, choose_delimiter(first_line(text)));
  auto db = sql::Database::open(dataset_folder / "original.sqlite",
                                sql::kReadWrite | sql::kCreate | sql::kNoMutex);
  if (!db) return std::unexpected(db.error());
  return write_table(*db, table_base_name(path), records.header, records.rows);
}

}  // namespace kivo::import
