// Word documents (.docx) to Markdown (see markdown.hpp for the style).
// Paragraph styles are resolved through their "basedOn" chain: a heading by
// the style's name "heading N" or its outline level (style ids are
// localised), a bullet by numbering on the paragraph or its style. Tables
// become pipe rows, bold runs "**". The document part is parsed strictly: an
// undeclared entity fails the conversion. Missing styles do not.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace kivo::import {

Result<std::string> convert_docx(const std::filesystem::path& path);

}  // namespace kivo::import
