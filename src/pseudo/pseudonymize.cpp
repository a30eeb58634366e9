/*
 * Writes tokens in place of the stretches that detection found in a text. pseudonymize_text first
 * calls detect::find_text_identifiers and passes its error on. It then calls write_tokens, which
 * copies the text between stretches and appends, for each stretch, either a known value's token or
 * one allocated from the registry. write_tokens also records where each token lands in the output.
 * The overload taking a vector of strings wraps that vector in a sink that copies each found
 * value.
 */
#include "pseudo/pseudonymize.hpp"

namespace kivo::pseudo {

PseudonymizedText write_tokens(std::string_view text,
                               const std::vector<detect::FoundStretch>& stretches,
                               const std::vector<detect::KnownValue>& known,
                               std::span<const detect::WholeValue> whole,
                               const FoundValueSink& found, TokenRegistry& registry) {
  // The token of a known value: one handed in, else one written whole.
  auto known_token = [&](size_t index) -> std::string_view {
    // Indices run through `known` first and then into `whole`: with three known values, index 4
    // names whole[1].
    return index < known.size() ? std::string_view(known[index].token)
                                : whole[index - known.size()].token;
  };
  PseudonymizedText out;
  out.text.reserve(text.size());
  size_t copied = 0;
  for (const detect::FoundStretch& stretch : stretches) {
    // Each stretch must start at or after the previous one's end, or this length would wrap.
    out.text.append(text, copied, stretch.start - copied);
    const detect::Span& span = stretch.first;
    std::string_view token;
    // A stretch that is exactly one known value reuses that value's token and is never handed to
    // `found`.
    if (span.known && stretch.single) {
      token = known_token(*span.known);
    } else {
      std::string_view kind = span.kind;
      if (span.known) {
        const std::string_view own = known_token(*span.known);
        // The prefix is the token's text before its last underscore, so "EMAIL_12" gives the kind
        // "EMAIL". A token with no underscore is used whole as the kind.
        kind = own.substr(0, own.rfind('_'));
      }
      std::string_view value = text.substr(stretch.start, stretch.end - stretch.start);
      token = registry.allocate_token(kind, value);
      // The sink runs only after the registry holds the value's token.
      found(value);
    }
    // Ranges are taken in output offsets, before the token is appended.
    out.tokens.push_back({out.text.size(), out.text.size() + token.size()});
    out.text += token;
    copied = stretch.end;
  }
  out.text.append(text, copied);
  // The count covers every stretch, known values included.
  out.count = stretches.size();
  return out;
}

Result<PseudonymizedText> pseudonymize_text(const detect::TextScanner& scanner,
                                            std::string_view text,
                                            const std::vector<detect::KnownValue>& known,
                                            const std::vector<detect::Entity>& entities,
                                            const FoundValueSink& found, TokenRegistry& registry,
                                            detect::KnownValueForms* forms,
                                            std::span<const detect::WholeValue> whole) {
  auto stretches = detect::find_text_identifiers(scanner, text, known, entities, forms, whole);
  if (!stretches) return std::unexpected(stretches.error());
  return write_tokens(text, *stretches, known, whole, found, registry);
}

Result<PseudonymizedText> pseudonymize_text(const detect::TextScanner& scanner,
                                            std::string_view text,
                                            const std::vector<detect::KnownValue>& known,
                                            const std::vector<detect::Entity>& entities,
                                            std::vector<std::string>& found_values,
                                            TokenRegistry& registry, detect::KnownValueForms* forms,
                                            std::span<const detect::WholeValue> whole) {
  // Each value is copied into an owned string, because the view points into `text`.
  return pseudonymize_text(
      scanner, text, known, entities,
      [&](std::string_view value) { found_values.emplace_back(value); }, registry, forms, whole);
}

}  // namespace kivo::pseudo
