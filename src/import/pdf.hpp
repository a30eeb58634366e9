// PDF text: the engine library that reads a PDF's pages, and where the import
// finds the program and library to read PDFs with in a child process. The
// library is loaded once per process; read_pdf writes nothing itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace kivo::import {

using Path = std::filesystem::path;

struct PdfText {
  std::string text;   // UTF-8 text of all pages
  int64_t pages = 0;  // pages read
};

// The text of every page of `pdf`, in order, read with the engine library at
// `library`. Fails when the library cannot be loaded or the document cannot
// be opened or read.
Result<PdfText> read_pdf(const Path& pdf, const Path& library);

// `program` with its last component replaced by the engine library's file
// name (appended when it has none). Does not look at the disk.
Path pdfium_library_path(const Path& program);

// The program to start in pdf-text mode and the library it is to load.
struct PdfReaderPaths {
  Path program;
  Path library;
};

// Records the pair for the process; a later call leaves the first pair.
void set_pdf_reader(const Path& program, const Path& library);
// The pair recorded, if any.
std::optional<PdfReaderPaths> pdf_reader();

}  // namespace kivo::import
