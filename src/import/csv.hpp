// Delimited text: the delimiter chosen from a file's first line, the records
// read from its text, and the import of one file into one new table. A file
// is read in pieces, never held whole: what comes of it is what reading it
// whole would give.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "import/context.hpp"
#include "import/table.hpp"
#include "platform/files.hpp"

namespace kivo::import {

// The text up to the first "\n" without it (one "\r" before it dropped); the
// whole text when there is none. A text with CR-only line ends therefore
// counts as one line.
std::string_view first_line(std::string_view text);

// ',' when the line holds more commas than semicolons, else ';'; TAB instead
// when the line holds at least as many TABs as the larger of those counts
// (so a line with none of the three gives TAB). Quotes mean nothing here.
char choose_delimiter(std::string_view line);

// Splits text into records, the text given in pieces that may end anywhere
// (inside a field, a quoted field, a doubled quote or a "\r\n"): fields split
// at the delimiter; records end at "\r\n", "\r" or "\n"; a line holding
// nothing at all is skipped; records may differ in length. A field that
// begins with '"' is quoted: delimiters and line ends inside it are text and
// "" stands for one '"'; after its closing quote the rest of the field is
// taken as it stands. A quote that does not open a field is text. Fields are
// not trimmed. A quoted field never closed runs to the end of the text.
class CsvReader {
 public:
  explicit CsvReader(char delimiter);
  // Reads the next piece; the records it completes, but the first, are
  // appended to `rows`.
  void read(std::string_view piece, TextRows& rows);
  // The text has ended: completes the record left open, if any.
  void finish(TextRows& rows);
  // The first record, once it is complete.
  const std::optional<std::vector<std::string>>& header() const { return header_; }

 private:
  enum class State { RecordStart, FieldStart, Unquoted, Quoted, QuoteInQuoted };
  void end_field() { cell_end_.push_back(record_.size()); }
  void end_record(TextRows& rows);

  bool special_[256] = {};  // the delimiter, '\n' and '\r'
  State state_ = State::RecordStart;
  std::string record_;            // the open record's cells, end to end
  std::vector<size_t> cell_end_;  // where each of its cells ends in record_
  std::optional<std::vector<std::string>> header_;
};

struct CsvRecords {
  std::vector<std::string> header;  // the first record
  TextRows rows;                    // every later record, as read
};

// The records of `text`, read whole.
CsvRecords read_csv(std::string_view text, char delimiter);

// The text of a delimited file from its start, piece by piece: its BOM
// dropped and invalid UTF-8 replaced by U+FFFD exactly as decoding the whole
// file at once would; no piece ends inside a character. Errors are under the
// context "reading {path}".
class TextPieces {
 public:
  // Reads `file` about `piece_bytes` at a time.
  static Result<TextPieces> open(const std::filesystem::path& file, size_t piece_bytes);
  // The bytes of `file` read whole beforehand (a pipe cannot be read twice);
  // `whole` must outlive the pieces.
  TextPieces(std::string_view whole, const std::filesystem::path& file)
      : file_name_(file), whole_(whole) {}
  // The next piece; empty once the text has ended.
  Result<std::string_view> next();

 private:
  TextPieces(platform::ReadFile file, const std::filesystem::path& name, size_t piece_bytes);
  std::string_view deliver(std::string_view text);

  std::filesystem::path file_name_;
  std::optional<platform::ReadFile> file_;
  std::string_view whole_;
  std::string buffer_;  // the piece read, after the bytes held from the last
  size_t piece_bytes_ = 0;
  std::array<char, 3> held_bytes_{};  // an open character, or what may begin a BOM
  size_t held_ = 0;
  bool started_ = false;  // the BOM test is done
  bool ended_ = false;
  std::string repaired_;  // a piece with invalid UTF-8, replaced
};

// How import_csv reads; tests make the pieces small.
struct CsvReading {
  size_t piece_bytes = size_t{1} << 20;
  // Read on a thread of its own while the rows already read are written;
  // false (or one worker only) reads on the calling thread in turns.
  bool beside = true;
};

// Imports the delimited file at `path` into a new table of the dataset's
// original.sqlite named after the file (table_base_name); returns its name.
// The file's BOM is dropped and invalid UTF-8 replaced by U+FFFD. The file is
// read twice: once for the layout of the table (which needs every row), once
// to write the rows; original.sqlite is not opened before the first ends.
Result<std::string> import_csv(ImportContext& context, const std::filesystem::path& path,
                               const CsvReading& reading = {});

}  // namespace kivo::import
