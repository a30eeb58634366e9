// The file import: one file into tables of a dataset's original.sqlite, then
// meta.json brought up to date for it (its path added to `sources`, `tables`
// rebuilt from the database, declarations whose table or column is gone
// dropped, `ready` cleared). Every step opens and closes its own connection;
// meta.json is only read and written whole through load_meta and save_meta.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kivo::import {

// What a file is taken for by its lower-cased extension. `MaybeDelimited`
// (txt) is delimited text when looks_delimited says so, else a document;
// `Unknown` goes to the first-bytes test: a file beginning "From " is a mailbox.
enum class FileKind {
  Delimited,
  MaybeDelimited,
  Document,
  Workbook,
  Mail,
  Mailbox,
  Sqlite,
  Unknown
};
FileKind kind_by_extension(const std::filesystem::path& file);

// True when the file is UTF-8 text whose first (at most 5) non-blank lines,
// two at least, hold the same number, at least one, of ';', of ',' or of TAB.
bool looks_delimited(const std::filesystem::path& file);

// Imports `file` (the path as the user gave it) into the dataset at
// `dataset_folder`; returns the names of the tables the file wrote to, in
// the order written ("documents" for a document). What earlier calls did
// stays when a call fails.
Result<std::vector<std::string>> import_file(const std::filesystem::path& dataset_folder,
                                             const std::filesystem::path& file);

// Copies every table of the SQLite database at `file`, which is opened
// read-only and never written, into original.sqlite under a free name;
// returns the new names in the order created.
Result<std::vector<std::string>> import_sqlite_file(const std::filesystem::path& dataset_folder,
                                                    const std::filesystem::path& file);

// Stores the document's text as a row of the table `documents` (none when a
// row with the same file name and text is there) and declares its columns
// in meta.json; returns {"documents"}.
Result<std::vector<std::string>> import_document(const std::filesystem::path& dataset_folder,
                                                 const std::filesystem::path& file);

}  // namespace kivo::import
