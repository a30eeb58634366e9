#include "import/csv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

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
// records, empty lines skipped) are all it needs, and it unquotes the fields
// in place, so the cells of a large file need no memory beyond the file's.
//
// A quote that does not open a field is an ordinary character: a"b stays
// a"b. After the quote that closes a quoted field, the rest of the field up to
// the delimiter or line end is taken as it stands: "a"b, gives ab. A quoted
// field that is never closed runs to the end of the text.
CsvRecords read_csv(std::string text, char delimiter) {
  CsvRecords out;
  // Every cell ends at a delimiter or a line end: room for all of them up
  // front spares the copies of growing lists.
  size_t line_ends = 1;
  size_t delimiters = 0;
  for (char c : text) {
    line_ends += c == '\n' || c == '\r';
    delimiters += c == delimiter;
  }
  std::vector<size_t> cell_end;
  std::vector<size_t> row_end;
  cell_end.reserve(delimiters + line_ends);
  row_end.reserve(line_ends);

  // Fields are written back at `w`, which never passes the reading point
  // `i`: unquoting only shortens them, and each separator read is dropped.
  char* buf = text.data();
  const size_t n = text.size();
  size_t i = 0;
  size_t w = 0;
  bool in_header = true;
  size_t cells_in_record = 0;
  size_t field_start = 0;

  auto end_field = [&] {
    if (in_header) {
      out.header.emplace_back(buf + field_start, w - field_start);
    } else {
      cell_end.push_back(w);
    }
    ++cells_in_record;
  };
  auto end_record = [&] {
    if (in_header) {
      in_header = false;
      w = 0;  // the header's fields were copied out
    } else {
      row_end.push_back(cell_end.size());
    }
    cells_in_record = 0;
  };
  auto line_end_length = [&](size_t at) -> size_t {
    return (buf[at] == '\r' && at + 1 < n && buf[at + 1] == '\n') ? 2 : 1;
  };

  while (i < n) {
    // At the start of a record a line end ends an empty line: skipped.
    if (cells_in_record == 0 && (buf[i] == '\n' || buf[i] == '\r')) {
      i += line_end_length(i);
      continue;
    }
    field_start = w;
    if (buf[i] == '"') {
      ++i;
      while (i < n) {
        if (buf[i] == '"') {
          if (i + 1 < n && buf[i + 1] == '"') {
            buf[w++] = '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        buf[w++] = buf[i++];
      }
    }
    const size_t rest = i;
    while (i < n && buf[i] != delimiter && buf[i] != '\n' && buf[i] != '\r') ++i;
    if (w != rest) std::memmove(buf + w, buf + rest, i - rest);
    w += i - rest;
    end_field();
    if (i == n) break;
    if (buf[i] == delimiter) {
      ++i;
      // A delimiter at the very end leaves one more, empty field.
      if (i == n) {
        field_start = w;
        end_field();
      }
      continue;
    }
    i += line_end_length(i);
    end_record();
  }
  if (cells_in_record > 0) end_record();
  text.resize(in_header ? 0 : w);
  out.rows = TextRows(std::move(text), std::move(cell_end), std::move(row_end));
  return out;
}

Result<std::string> import_csv(ImportContext& context, const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes)
    return std::unexpected(bytes.error().context(fmt::format("reading {}", display(path))));
  std::string text = std::move(*bytes);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // Most files are valid UTF-8 already and keep their buffer.
  if (!utf8::valid(text)) text = utf8::lossy(text);

  const char delimiter = choose_delimiter(first_line(text));
  CsvRecords records = read_csv(std::move(text), delimiter);
  auto db = context.original();
  if (!db) return std::unexpected(db.error());
  return write_table(**db, table_base_name(path), records.header, records.rows, display(path));
}

}  // namespace kivo::import
