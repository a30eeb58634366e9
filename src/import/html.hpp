// HTML to text in one pass of the parser: Markdown for documents,
// plain text for mail bodies. The elements script, style and head give no
// output. The HTML is read as UTF-8 whatever it declares; an empty text
// gives an empty result. No tree is built: depth costs nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kivo::import {

// "# " headings, "- " list items, "**bold**", pipe tables (see markdown.hpp).
Result<std::string> html_to_markdown(std::string_view utf8);
// The same text without any mark: no "**", "# ", "- " or pipes.
Result<std::string> html_to_text(std::string_view utf8);

}  // namespace kivo::import
