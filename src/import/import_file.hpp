// The file import: files into tables of a dataset's original.sqlite, each
// by the reader of its kind, then the dataset's Meta brought up to date (the
// paths added to `sources`, `tables` rebuilt from the database, declarations
// whose table or column is gone dropped, `ready` cleared). The readers write
// through an ImportContext and never open a file of the dataset themselves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "import/context.hpp"
#include "import/pdf.hpp"
#include "store/dataset.hpp"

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

// Imports the files, in order, into `dataset`, then rebuilds its `tables`
// once; returns each file's table names, in the order written ("documents"
// for a document). The Meta is changed in memory only, for the caller to
// save. At the first file that fails, what the earlier files did stays and
// is saved to meta.json (the failed file's tables are not listed), and the
// failure is returned.
Result<std::vector<std::vector<std::string>>> import_files(
    store::Dataset& dataset, const std::vector<std::filesystem::path>& files,
    std::optional<PdfReaderPaths> pdf_reader);

// Imports `file` (the path as the user gave it) through `context` and adds
// its path to `sources`; `tables` is not rebuilt. When the call fails the
// Meta is as it was; what the file wrote to original.sqlite stays.
Result<std::vector<std::string>> import_file(ImportContext& context,
                                             const std::filesystem::path& file);

// Rebuilds `tables` from `original` (only the tables named in `only`, when
// given), drops the identifiers, known identifiers, document columns and
// links that name a table or column no longer listed, and clears `ready`.
Result<> refresh_table_list(sql::Database& original, store::Meta& meta,
                            const std::vector<std::string>* only = nullptr);

// Copies every table of the SQLite database at `file`, which is opened
// read-only and never written, into original.sqlite under a free name;
// returns the new names in the order created.
Result<std::vector<std::string>> import_sqlite_file(ImportContext& context,
                                                    const std::filesystem::path& file);

// Stores the document's text as a row of the table `documents` (none when a
// row with the same file name and text is there) and declares its columns
// in the Meta; returns {"documents"}.
Result<std::vector<std::string>> import_document(ImportContext& context,
                                                 const std::filesystem::path& file);

}  // namespace kivo::import
