// The fixed patterns shared by the document finders (dates, labelled values,
// recurring words), compiled once per replica build and shared read-only, and
// the test for a value that stands right after a label's colon.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/pattern.hpp"

namespace kivo::detect {

struct DocPatterns {
  Pattern numeric_date;  // 12.03.2021, 1/2/21, 2021-03-12
  Pattern long_word;     // four or more letters
  Pattern word_year;     // (?i) a word of 3 to 12 letters (group 1) before a year 1900-2099
  Pattern word;          // three or more letters
};

DocPatterns build_doc_patterns();

// The (start, end) byte ranges, in text order and without overlaps, where
// `value` occurs exactly in `text` with only white space, "*", "_" and "|"
// between it and a preceding ":", and no letter or digit right after it. An
// empty value occurs nowhere.
std::vector<std::pair<size_t, size_t>> find_labeled_occurrences(std::string_view text,
                                                                std::string_view value);

}  // namespace kivo::detect
