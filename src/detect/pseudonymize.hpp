// Free-text replacement: every identifier found in one text replaced by a
// token. Findings come from three sources of falling standing: the known
// values handed in (replaced by their own tokens), the scanner's rules with
// credentials and display names, and the caller's entities. A finding is kept
// whole when it overlaps nothing kept before it, else dropped whole; findings
// that only touch do not overlap. Every kept finding that is not a known value
// gets the build registry's token for its exact text, under its kind as prefix.
// Every token written stands as a word of its own (no word character right
// before or after it), so that it can be found again: a finding glued into a
// word takes the whole word, and findings whose tokens would touch become one,
// each such stretch with a token of its own under its first finding's prefix.
// A word of the text that has a token's shape is a finding of kind "word", so
// that no word of the writer's reads as, or comes back as, another value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "detect/known_values.hpp"
#include "detect/span.hpp"
#include "detect/text_scanner.hpp"
#include "pseudo/tokens.hpp"

namespace kivo::detect {

// A stretch [start, end) of the text where a distinctive value of the
// dataset stands whole, wherever else it is known, with its token.
struct WholeValue {
  size_t start = 0;
  size_t end = 0;
  std::string_view token;
};

struct PseudonymizedText {
  std::string text;
  uint64_t count = 0;  // stretches replaced, known values included
  // Where the tokens stand in `text`, in text order.
  std::vector<Range> tokens;
};

// `entities` that are empty, inverted, past the end or off a character
// boundary are dropped. The exact text of every replaced finding that is not
// a known value is appended to `found_values`, once per occurrence. Known
// values are taken apart through `forms` when given, so that a build does it
// once per value. Fails only on text that is not UTF-8 or on a pattern engine
// limit. `whole` values, ordered and without overlaps, are known values too:
// a match of `known` that takes part of one without holding it whole is
// dropped, as is a whole value that reaches into or out of an e-mail
// address or a web address.
Result<PseudonymizedText> pseudonymize_text(const TextScanner& scanner, std::string_view text,
                                            const std::vector<KnownValue>& known,
                                            const std::vector<Entity>& entities,
                                            std::vector<std::string>& found_values,
                                            pseudo::TokenRegistry& registry,
                                            KnownValueForms* forms = nullptr,
                                            std::span<const WholeValue> whole = {});

}  // namespace kivo::detect
