// Dates in document text: numeric dates, and dates written with the month
// words that a build learnt from its documents ("15 March", "3 de marzo de",
// "Mar" of "Mar-21"). A date with a month word ends before its year. The
// month words are prepared once per build and shared read-only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/pattern.hpp"
#include "detect/doc_patterns.hpp"

namespace kivo::detect {

class MonthWords {
 public:
  // Fails with "date word pattern" only when the words need the pattern
  // engine (a word that is not all word characters) and it refuses them.
  static Result<MonthWords> build(const std::vector<std::string>& words);
  bool empty() const { return !pattern_ && folded_.empty(); }

 private:
  friend Result<std::vector<std::pair<size_t, size_t>>> find_dates(const DocPatterns&,
                                                                   std::string_view,
                                                                   const MonthWords&);
  std::unordered_set<std::string> folded_;  // case-folded words of word characters
  size_t shortest_ = 0, longest_ = 0;       // their lengths in characters
  std::optional<Pattern> pattern_;          // for any other word set
};

// The one pattern that finds dates with `words` (longest first, the order of
// `words` kept among equal lengths); group 1 is the short word before a year.
std::string month_word_pattern(const std::vector<std::string>& words);

// The (start, end) byte ranges of dates in `text`: every numeric date in text
// order, then every date with a month word in text order; they may overlap.
Result<std::vector<std::pair<size_t, size_t>>> find_dates(const DocPatterns& patterns,
                                                          std::string_view text,
                                                          const MonthWords& month_words);

}  // namespace kivo::detect
