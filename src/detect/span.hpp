// A finding in a text and the one order every list of findings is kept in.
// Offsets are byte offsets into the UTF-8 text, end exclusive, on character
// boundaries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kivo::detect {

struct Span {
  size_t start = 0;
  size_t end = 0;
  std::string kind;  // lower-case; becomes the token prefix in free text
  // In free-text replacement, a known value's span carries the value's
  // position in the caller's list instead of a kind.
  std::optional<size_t> known;
  bool operator==(const Span&) const = default;
};

// Sorts by start ascending and, for equal starts, the longer span first.
// Stable: spans with equal start and end keep their incoming order.
void sort_spans(std::vector<Span>& spans);

// One finding handed to free-text replacement from outside the patterns:
// the model's (kind is its label without "B-"/"I-", lower-cased), or the
// replica build's own "id" and "date" stretches of document text.
struct Entity {
  std::string kind;
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Entity&) const = default;
};

}  // namespace kivo::detect
