// Values that a document writes as "Label: value" fields (names, numbers,
// dates, codes, addresses), found by the shape of the field and the look of
// the value, with no list of labels. Lines are read one by one; Markdown
// quotes, headings, bullets, emphasis and table rows are read through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "detect/doc_patterns.hpp"

namespace kivo::detect {

// The values in text order, repeats included. Fails only on text that is not
// UTF-8 or on a pattern engine limit.
Result<std::vector<std::string>> find_labeled_values(const DocPatterns& patterns,
                                                     std::string_view text);

// `text` without characters that are neither letters nor numbers at either end.
std::string trim_non_alphanumeric(std::string_view text);
// `text` without , . " ' ( ) ; at either end.
std::string trim_punctuation(std::string_view text);

}  // namespace kivo::detect
