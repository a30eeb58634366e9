// The credential detector: access keys and tokens of well-known services,
// private-key blocks, JSON Web Tokens and assignments of a password, secret,
// token or API key to a value, found in a text as spans. The patterns are
// compiled once per process and then shared read-only; scan_secrets may run
// on several threads at once and never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/pattern.hpp"
#include "detect/span.hpp"

namespace kivo::detect {

// The fixed parts of one published token format: pattern text `before`, one
// of `prefixes` (literal), optionally one of `infixes` (literal), then
// pattern text `after`. The kind patterns are built from these rows, and so
// are the tokens the tests try; a kind with several rows matches any of them.
struct TokenFormat {
  std::string_view kind;
  std::string_view before;
  std::vector<std::string_view> prefixes;
  std::vector<std::string_view> infixes;
  std::string_view after;
};
const std::vector<TokenFormat>& token_formats();

// The label that ends the begin and end lines of a private-key block.
inline constexpr std::string_view kPrivateKeyLabel = "PRIVATE KEY-----";
inline constexpr std::string_view kKeyBlockBegin = "-----BEGIN ";
inline constexpr std::string_view kKeyBlockEnd = "-----END ";

// An assignment of a credential to a value, quoted or bare, as one pattern.
// scan_secrets finds the same matches in linear time (see
// find_password_assignments); the text stays the reference for both.
extern const std::string_view kPasswordAssignment;

struct SecretPatterns {
  // The ten kinds in scan order. For "password_assignment" the pattern is
  // the key word, the separator and a quoted value; the bare value is
  // decided apart (find_password_assignments).
  std::vector<std::pair<std::string, Pattern>> patterns;
  Pattern placeholder;
  Pattern placeholder_phrase;
  Pattern all_capitals;
  Pattern key_block_end;
};

// Built on first use, once per process, then only read.
const SecretPatterns& secret_patterns();

// One match of kPasswordAssignment: the whole match and its value (the
// quoted value without its quotes, or the bare value).
struct Assignment {
  size_t start = 0;
  size_t end = 0;
  size_t value_start = 0;
  size_t value_end = 0;
  bool operator==(const Assignment&) const = default;
};

// The successive non-overlapping matches of kPasswordAssignment in `text`,
// each search starting where the previous match ended; `complete` is false
// when a search hit the engine's limit, and the list then holds the matches
// found before it.
struct Assignments {
  std::vector<Assignment> found;
  bool complete = true;
};
Assignments find_password_assignments(const Subject& text);

// Every credential span of `text` (valid UTF-8; any other text has none),
// ordered by sort_spans; overlapping spans are all kept. With
// `full_assignment` an assignment's span runs from its key word (and any
// letters, digits, "_" or "-" joined before it) to the value's end; without,
// it is the value alone. Quotes around a value are never part of a span.
std::vector<Span> scan_secrets(std::string_view text, bool full_assignment);

}  // namespace kivo::detect
