// A finding in a text and the one order every list of findings is kept in.
// Offsets are byte offsets into the UTF-8 text, end exclusive, on character
// boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kivo::detect {

struct Span {
  size_t start = 0;
  size_t end = 0;
  std::string kind;  // lower-case; becomes the token prefix in free text
  bool operator==(const Span&) const = default;
};

// Sorts by start ascending and, for equal starts, the longer span first.
// Stable: spans with equal start and end keep their incoming order.
void sort_spans(std::vector<Span>& spans);

}  // namespace kivo::detect
