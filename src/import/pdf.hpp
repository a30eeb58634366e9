// A PDF's text and page count for the import. The main road starts the
// program itself in pdf-text mode, as a child process under a time limit,
// which reads the PDF through the engine library and hands the text back in
// a file of a private temporary folder; when the child cannot be used or
// fails, a warning goes to standard error and the simpler in-process reader
// reads the PDF instead. The program and library to start are given by the
// caller (the import carries them in its context).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// How long the child may take over one PDF.
constexpr std::chrono::seconds kPdfReaderLimit{60};

// The text and page count of the PDF at `pdf` (as the user gave it): from the
// child started from `reader`, under `limit`, when the pair is given and both
// its files exist; else, or when the child fails, from read_pdf_in_process. A
// failing child is reported on standard error as "PDF reader: {}; reading {}
// the simple way"; only the in-process reader's error is returned.
Result<PdfText> extract_pdf_text(const Path& pdf, const std::optional<PdfReaderPaths>& reader,
                                 std::chrono::seconds limit = kPdfReaderLimit);

// Starts `paths.program` in pdf-text mode on `pdf` and waits for it, killing
// it once it has run longer than `limit`. Its standard error is discarded;
// its output file and folder are removed on every path.
Result<PdfText> read_pdf_in_child(const PdfReaderPaths& paths, const Path& pdf,
                                  std::chrono::seconds limit = kPdfReaderLimit);

// The page count that the child printed: its output trimmed of white space
// as a signed decimal number ("+12" is 12); anything else, or a number out of
// range, is 1.
int64_t page_count_from(std::string_view output);

// Reads the PDF in this process; its pages are joined by a blank line. A file
// that cannot be read is the system's error; a PDF that the reader cannot
// parse is "{}: this PDF could not be read" (the path) caused by the reader's
// error.
Result<PdfText> read_pdf_in_process(const Path& pdf);

// "{}: this PDF could not be read" with the path, without a cause.
Error pdf_unreadable_error(const Path& pdf);

}  // namespace kivo::import
