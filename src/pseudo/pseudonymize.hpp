// Free-text replacement: every identifier that detection finds in one text
// replaced by a token. A stretch that is one known value, as found, gets
// that value's token; every other stretch gets the build registry's token
// for its exact text, under its first finding's kind as prefix (a known
// value's stretch that grew takes its token's prefix).
#pragma once

#include <cstdint>
#include <functional>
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

// Is handed the exact text of every replaced stretch that is not a known
// value as found, once per occurrence, in text order, once the registry
// holds its token.
using FoundValueSink = std::function<void(std::string_view value)>;

// Finds as detect::find_text_identifiers does. The found values are
// appended to `found_values`. Fails as finding does.
Result<PseudonymizedText> pseudonymize_text(
    const detect::TextScanner& scanner, std::string_view text,
    const std::vector<detect::KnownValue>& known, const std::vector<detect::Entity>& entities,
    std::vector<std::string>& found_values, TokenRegistry& registry,
    detect::KnownValueForms* forms = nullptr, std::span<const detect::WholeValue> whole = {});
Result<PseudonymizedText> pseudonymize_text(const detect::TextScanner& scanner,
                                            std::string_view text,
                                            const std::vector<detect::KnownValue>& known,
                                            const std::vector<detect::Entity>& entities,
                                            const FoundValueSink& found, TokenRegistry& registry,
                                            detect::KnownValueForms* forms = nullptr,
                                            std::span<const detect::WholeValue> whole = {});

// The writing half of pseudonymize_text, for `stretches` that
// detect::find_text_identifiers found in `text` with `known` and `whole`:
// only this half reads and changes the registry.
PseudonymizedText write_tokens(std::string_view text,
                               const std::vector<detect::FoundStretch>& stretches,
                               const std::vector<detect::KnownValue>& known,
                               std::span<const detect::WholeValue> whole,
                               const FoundValueSink& found, TokenRegistry& registry);

}  // namespace kivo::pseudo
