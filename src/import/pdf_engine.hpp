// PDF text through the PDF engine library, loaded at run time. The engine is
// bound by the first read_pdf of a process and never unloaded; a second
// read_pdf in the same process fails without reading. Only the pdf-text mode,
// a child process of its own, calls it. read_pdf writes nothing itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace kivo::import {

struct PdfText {
  std::string text;   // UTF-8 text of all pages
  int64_t pages = 0;  // pages read, pages without text included
};

// The text of every page of `pdf`, in order, read with the engine library at
// `library`. Fails when the library cannot be loaded or lacks a function, or
// the document cannot be opened or a page's text read; a page that cannot be
// loaded ends the reading without an error.
Result<PdfText> read_pdf(const std::filesystem::path& pdf, const std::filesystem::path& library);

}  // namespace kivo::import
