// The identifiers of one free text, as the stretches a token is to be written
// over. Findings come from three sources of falling standing: the known
// values handed in, the scanner's rules with credentials and display names,
// and the caller's entities. A finding is kept whole when it overlaps nothing
// kept before it, else dropped whole; findings that only touch do not
// overlap. A word of the text that has a token's shape is a finding of kind
// "word", so that no word of the writer's reads as another value. So that
// each token written stands as a word of its own (no word character right
// before or after it), a finding glued into a word takes the whole word, and
// findings whose tokens would touch become one stretch.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "detect/known_values.hpp"
#include "detect/span.hpp"
#include "detect/text_scanner.hpp"

namespace kivo::detect {

// A stretch [start, end) of the text where a distinctive value of the
// dataset stands whole, wherever else it is known, with its token (which
// detection carries for the caller and never reads).
struct WholeValue {
  size_t start = 0;
  size_t end = 0;
  std::string_view token;
};

// One stretch of the text to be replaced by one token, in text order.
struct FoundStretch {
  size_t start = 0;
  size_t end = 0;
  // The first kept finding of the stretch: a kind, or, for a known value,
  // its place among the known values followed by the whole values.
  Span first;
  // The stretch is that one finding exactly as found, neither joined with
  // others nor grown to whole words.
  bool single = true;
};

// `entities` that are empty, inverted, past the end or off a character
// boundary are dropped. Known values are taken apart through `forms` when
// given, so that a build does it once per value. Fails only on text that is
// not UTF-8 or on a pattern engine limit. `whole` values, ordered and without
// overlaps, are known values too: a match of `known` that takes part of one
// without holding it whole is dropped, as is a whole value that reaches into
// or out of an e-mail address or a web address.
Result<std::vector<FoundStretch>> find_text_identifiers(const TextScanner& scanner,
                                                        std::string_view text,
                                                        const std::vector<KnownValue>& known,
                                                        const std::vector<Entity>& entities,
                                                        KnownValueForms* forms = nullptr,
                                                        std::span<const WholeValue> whole = {});

}  // namespace kivo::detect
