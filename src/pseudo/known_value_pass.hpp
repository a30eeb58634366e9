// The known-value second pass of free-text rewriting: values replaced in one
// text cell (at least five characters, and two words or a digit) are replaced
// wherever else they stand as whole words, in any letter case, by their
// tokens. A stretch that overlaps a token this build already wrote into the
// cell is never touched, so a value can never reach into a token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/pattern.hpp"
#include "pseudo/tokens.hpp"

namespace kivo::pseudo {

// One non-NULL free-text cell while the free-text pass runs.
struct CellText {
  std::string text;           // as rewritten so far
  std::vector<Range> tokens;  // where this build's tokens stand in `text`, in order
  int64_t rowid = 0;
  size_t column = 0;  // the pass's own numbering of text columns
  bool changed = false;
};

// Distinctive enough to be looked for everywhere: trimmed of white space,
// five characters or more, and two words or an ASCII digit.
bool is_distinctive(std::string_view value);

// Replaces the candidates among `found_values` in every cell, longest first
// where several start together, and returns the number of replacements. A
// match with a letter or digit directly before or after it, one overlapping a
// token, or one whose lower-cased text has no token is left as it stands.
uint64_t replace_known_values(std::vector<CellText>& cells,
                              const std::vector<std::string>& found_values,
                              const TokenRegistry& registry);

}  // namespace kivo::pseudo
