// The in-process reader of PDF text, used when the engine's child cannot
// be: the text of each page from its content streams, a line break where the
// baseline moves and a space where the glyphs leave a gap. Runs inside the
// import process, so every stream it decodes, the operators of a page and
// the nesting of forms are bounded, and a limit passed is an error.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kivo::import {

// The text of every page of the PDF held in `bytes`, in page order. A
// damaged document that cannot be repaired, one that needs a password, one
// past a limit, or one whose reading takes `limit` or longer is an error
// with the reader's own message; a failure inside the parsing library may
// also throw.
Result<std::vector<std::string>> extract_pdf_pages(std::string_view bytes,
                                                   std::chrono::seconds limit);

}  // namespace kivo::import
