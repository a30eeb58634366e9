// The known-value second pass of free-text rewriting: values replaced in one
// text cell (at least five characters, and two words or a digit) are replaced
// wherever else they stand as whole words, in any letter case, by their
// tokens. A stretch that overlaps a token this build already wrote into the
// cell is never touched, so a value can never reach into a token. The pass
// may meet the cells one at a time (KnownValueReplacer), so that they need
// not all be held at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/literal_set.hpp"
#include "base/pattern.hpp"
#include "pseudo/tokens.hpp"

namespace kivo::pseudo {

// Distinctive enough to be looked for everywhere: trimmed of white space,
// five characters or more, and two words or an ASCII digit.
bool is_distinctive(std::string_view value);

// The found values a pass will hand the replacer, gathered while it runs:
// only the distinctive ones, each as its entry in the registry (which holds
// every value replaced under a kind), in the order replaced, repeats
// included. Four bytes each, in one list.
class FoundCandidates {
 public:
  // `value` has a token in `registry`.
  void add(std::string_view value, const TokenRegistry& registry);
  // The values in the order added.
  std::vector<std::string_view> values(const TokenRegistry& registry) const;

 private:
  std::vector<uint32_t> entries_;
};

// The candidates among `found_values` (texts replaced under a kind, in the
// order replaced, repeats included), ready to rewrite any number of cells.
// Reads the registry only while it is built; it views the texts of
// `found_values` and the registry's tokens, which must outlive it.
class KnownValueReplacer {
 public:
  KnownValueReplacer(std::span<const std::string_view> found_values, const TokenRegistry& registry);
  // No candidate: no cell can change.
  bool empty() const { return !set_; }
  // Replaces the candidates in `text`, longest first where several start
  // together, and returns the number of replacements (0: `text` is left as
  // it was). A match with a letter or digit directly before or after it, one
  // overlapping `tokens` (ordered, without overlaps), or one whose
  // lower-cased text has no token is left as it stands. `hits` is room the
  // caller keeps between calls.
  uint64_t replace(std::string& text, std::span<const Range> tokens,
                   std::vector<LiteralSet::Hit>& hits) const;
  // The same, the text replaced written to `out` (untouched where nothing
  // is replaced).
  uint64_t replace(std::string_view text, std::span<const Range> tokens,
                   std::vector<LiteralSet::Hit>& hits, std::string& out) const;

 private:
  // Lower-cased candidate -> token, of several candidates lower-casing alike
  // the last in the order the set was built in; kept flat, sorted by hash.
  struct Lowered {
    uint64_t hash;
    size_t at;  // in lowered_
    size_t size;
    std::string_view token;
  };
  std::optional<std::string_view> token_of_lowered(std::string_view lowered) const;

  std::optional<LiteralSet> set_;
  std::string lowered_;
  std::vector<Lowered> tokens_;
};

}  // namespace kivo::pseudo
