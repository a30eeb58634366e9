// Free-text replacement: every identifier that detection finds in one text
// replaced by a token. A stretch that is one known value, as found, gets
// that value's token; every other stretch gets the build registry's token
// for its exact text, under its first finding's kind as prefix (a known
// value's stretch that grew takes its token's prefix).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/pattern.hpp"
#include "detect/text_identifiers.hpp"
#include "pseudo/tokens.hpp"

namespace kivo::pseudo {

struct PseudonymizedText {
  std::string text;
  uint64_t count = 0;  // stretches replaced, known values included
  // Where the tokens stand in `text`, in text order.
  std::vector<Range> tokens;
};

// Finds as detect::find_text_identifiers does. The exact text of every
// replaced stretch that is not a known value as found is appended to
// `found_values`, once per occurrence. Fails as finding does.
Result<PseudonymizedText> pseudonymize_text(
    const detect::TextScanner& scanner, std::string_view text,
    const std::vector<detect::KnownValue>& known, const std::vector<detect::Entity>& entities,
    std::vector<std::string>& found_values, TokenRegistry& registry,
    detect::KnownValueForms* forms = nullptr, std::span<const detect::WholeValue> whole = {});

// The writing half of pseudonymize_text, for `stretches` that
// detect::find_text_identifiers found in `text` with `known` and `whole`:
// only this half reads and changes the registry.
PseudonymizedText write_tokens(std::string_view text,
                               const std::vector<detect::FoundStretch>& stretches,
                               const std::vector<detect::KnownValue>& known,
                               std::span<const detect::WholeValue> whole,
                               std::vector<std::string>& found_values, TokenRegistry& registry);

}  // namespace kivo::pseudo
