// Delimited text: the delimiter chosen from a file's first line, the records
// read from its text, and the import of one file into one new table.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "import/context.hpp"
#include "import/table.hpp"

namespace kivo::import {

// The text up to the first "\n" without it (one "\r" before it dropped); the
// whole text when there is none. A text with CR-only line ends therefore
// counts as one line.
std::string_view first_line(std::string_view text);

// ',' when the line holds more commas than semicolons, else ';'; TAB instead
// when the line holds at least as many TABs as the larger of those counts
// (so a line with none of the three gives TAB). Quotes mean nothing here.
char choose_delimiter(std::string_view line);

struct CsvRecords {
  std::vector<std::string> header;  // the first record
  TextRows rows;                    // every later record, as read
};

// The records of `text`: fields split at `delimiter`; records end at "\r\n",
// "\r" or "\n"; a line holding nothing at all is skipped; records may differ
// in length. A field that begins with '"' is quoted: delimiters and line ends
// inside it are text and "" stands for one '"'. Fields are not trimmed. The
// rows keep `text`'s own buffer, so the cells cost no copy of the file.
CsvRecords read_csv(std::string text, char delimiter);

// Imports the delimited file at `path` into a new table of the dataset's
// original.sqlite named after the file (table_base_name); returns its name.
// The file's BOM is dropped and invalid UTF-8 replaced by U+FFFD.
Result<std::string> import_csv(ImportContext& context, const std::filesystem::path& path);

}  // namespace kivo::import
