// PowerPoint presentations (.pptx) to Markdown (see markdown.hpp for the
// style). Slides come in the presentation's own order (its slide list and
// relationships), never in the order of their file names. Each slide gives
// its paragraphs (group shapes and tables included); a title placeholder
// gives a "# " heading, bold runs "**", tables pipe rows.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace kivo::import {

Result<std::string> convert_pptx(const std::filesystem::path& path);

}  // namespace kivo::import
