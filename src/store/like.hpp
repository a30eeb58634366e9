// SQL LIKE patterns matched against whole values.
// "%" matches any run of characters (line breaks included), "_" exactly one
// character (code point), and every other character matches itself under
// simple Unicode case folding. There is no escape character. Matching takes
// O(pattern × value) time and constant extra space, whatever the pattern.
#pragma once

#include <string_view>
#include <vector>

namespace kivo::store {

class LikePattern {
 public:
  explicit LikePattern(std::string_view pattern);

  // True when the whole of `value` matches; ill-formed UTF-8 in `value`
  // counts as U+FFFD.
  bool matches(std::string_view value) const;

 private:
  // A pattern character: kAnyRun for "%", kAnyOne for "_", else the
  // character's simple case fold. Both are above the Unicode range.
  std::vector<char32_t> items_;
};

}  // namespace kivo::store
