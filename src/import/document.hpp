// The text of a document file, as the import stores it in the table
// `documents`: its kind from the file's extension, its raw text read in the
// way of that kind, then normalised. A document whose text holds fewer than
// 20 letters is refused. Reads the file and nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "import/pdf.hpp"

namespace kivo::import {

struct DocumentText {
  std::string kind;   // "docx", "pptx", "html", "pdf" or "text"
  std::string text;   // normalised; at least 20 letters
  int64_t pages = 1;  // the PDF's page count; 1 for every other kind
};

// By the lower-cased extension: docx, pptx, html or htm, pdf; every other
// extension, and none, gives "text".
std::string document_kind(const std::filesystem::path& path);

// Every line (split at "\n", a "\r" before it belonging to the break) with
// its runs of white space made one space and trimmed; a run of empty lines
// becomes one; no white space at either end of the whole.
std::string normalize_text(std::string_view text);

// The document at `path` (as the user gave it; used in messages as given).
// A PDF is read by the child that `pdf_reader` names, or in this process
// when it names none (extract_pdf_text).
Result<DocumentText> document_text(const std::filesystem::path& path,
                                   const std::optional<PdfReaderPaths>& pdf_reader = std::nullopt);

}  // namespace kivo::import
