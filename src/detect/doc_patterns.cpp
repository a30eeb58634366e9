/*
 * Builds the fixed patterns the document finders share, and finds values that follow a label's
 * colon by checking the text before and after each exact occurrence of the value.
 */
#include "detect/doc_patterns.hpp"

#include "base/unicode.hpp"

namespace kivo::detect {

DocPatterns build_doc_patterns() {
  return DocPatterns{
      Pattern::fixed(R"(\b(?:\d{1,2}[/.-]\d{1,2}[/.-]\d{2,4}|\d{4}[/.-]\d{1,2}[/.-]\d{1,2})\b)"),
      Pattern::fixed(R"(\p{L}{4,})"),
      Pattern::fixed(R"((?i)\b(\p{L}{3,12})\s+(?:\p{L}{1,3}\s+)?(?:19|20)\d{2}\b)"),
      Pattern::fixed(R"(\p{L}{3,})"),
  };
}

std::vector<std::pair<size_t, size_t>> find_labeled_occurrences(std::string_view text,
                                                                std::string_view value) {
  std::vector<std::pair<size_t, size_t>> found;
  if (value.empty()) return found;
  // Each new search starts at the end of the previous occurrence, so the ranges never overlap.
  for (size_t start = text.find(value); start != std::string_view::npos;
       start = text.find(value, start + value.size())) {
    size_t end = start + value.size();
    size_t i = start;
    char32_t before = 0;
    bool reached_start = true;
    // Walks back over white space, "*", "_" and "|" until it meets another character; for "Ann" in
    // "Name: **Ann**" it passes "**" and " " and stops at ":".
    while (i > 0) {
      before = utf8::prev(text, i);
      if (!unicode::is_white_space(before) && before != U'*' && before != U'_' && before != U'|') {
        reached_start = false;
        break;
      }
    }
    // Skips an occurrence with only skippable characters before it, or with any character other
    // than a colon.
    if (reached_start || before != U':') continue;
    if (end < text.size()) {
      size_t j = end;
      if (unicode::is_alphanumeric(utf8::next(text, j))) continue;
    }
    found.emplace_back(start, end);
  }
  return found;
}

}  // namespace kivo::detect
