// A text as the tokenizer rewrites and cuts it: every byte of the rewritten
// form stays aligned to the bytes of the original text it came from, so that
// a token found in the rewritten form can be given back as a byte range of
// the original. Alignments are absolute offsets into the text first given,
// whatever piece of it a NormalizedText holds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/pattern.hpp"
#include "base/unicode.hpp"

namespace kivo::detect {

using Offsets = std::pair<size_t, size_t>;  // byte range, end exclusive

// One character of a rewrite and what it does to the characters of the text:
// `change` 0 replaces the next character, -k replaces it and removes the k
// after it, +1 inserts the character (it takes the alignment of the byte
// before it).
struct CharChange {
  char32_t c;
  int change;
};

// A stretch of a text found by a pattern; `match` tells a match from the text
// between matches. A list of them covers the text in order.
struct Stretch {
  Offsets range;
  bool match;
};

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

class NormalizedText {
 public:
  explicit NormalizedText(std::string_view original);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Offset in the original text where this piece begins.
  size_t original_start() const { return start_; }

  // The original range of the rewritten range [start, end): from the start of
  // the first byte's origin to the end of the last byte's. An empty range is
  // given back as it stands, moved by original_start().
  Offsets original_range(size_t start, size_t end) const;

  // Rewrites the whole text: the first `skip` characters are removed, then
  // `changes` apply from there in order.
  void transform(const std::vector<CharChange>& changes, size_t skip = 0);
  // Every character through `f` (one character each).
  template <class F>
  void map(F f);
  // Replaces each matching stretch by `content`; the new characters take the
  // alignment of the last byte they replace.
  void replace(const std::vector<Stretch>& stretches, std::string_view content);
  // Puts `prefix` before the first character, aligned with it; an empty text
  // stays empty.
  void prepend(std::string_view prefix);

  // The piece [start, end) as a text of its own.
  NormalizedText slice(size_t start, size_t end) const;
  // Cuts the text at the stretches as `behavior` says; empty pieces are kept
  // (the caller drops them).
  std::vector<NormalizedText> split(const std::vector<Stretch>& stretches,
                                    SplitBehavior behavior) const;

 private:
  NormalizedText() = default;
  std::string text_;
  std::vector<Offsets> alignments_;  // one per byte of text_
  size_t start_ = 0;
};

// Each character for which `is_match` holds is a match of its own.
template <class F>
std::vector<Stretch> char_stretches(std::string_view text, F is_match);
// The matches of `pattern` and the text between them; a pattern's failure
// (a limit it met) is an Error.
Result<std::vector<Stretch>> pattern_stretches(const Pattern& pattern, std::string_view text);
// The same; without a pattern (one that never matches) the whole text is one
// stretch.
Result<std::vector<Stretch>> stretches_of(const std::optional<Pattern>& pattern,
                                          std::string_view text);
// Each match is turned into text between matches and back.
void invert(std::vector<Stretch>& stretches);

template <class F>
void NormalizedText::map(F f) {
  std::vector<CharChange> changes;
  changes.reserve(text_.size());
  for (size_t i = 0; i < text_.size();) changes.push_back({f(utf8::next(text_, i)), 0});
  transform(changes);
}

template <class F>
std::vector<Stretch> char_stretches(std::string_view text, F is_match) {
  std::vector<Stretch> out;
  if (text.empty()) return {{{0, 0}, false}};
  size_t last = 0;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t c = utf8::next(text, i);
    if (!is_match(c)) continue;
    if (last < at) out.push_back({{last, at}, false});
    out.push_back({{at, i}, true});
    last = i;
  }
  if (last < text.size()) out.push_back({{last, text.size()}, false});
  return out;
}

}  // namespace kivo::detect
