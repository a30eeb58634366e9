// PDF text: the engine library that reads a PDF's pages, and where the import
// finds the program and library to read PDFs with in a child process. The
// library is loaded once per process; read_pdf writes nothing itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "import/pdf_engine.hpp"

namespace kivo::import {

using Path = std::filesystem::path;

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
