/*
 * Puts a list of findings into the one order that every finding list uses.
 */
#include "detect/span.hpp"

#include <algorithm>

namespace kivo::detect {

void sort_spans(std::vector<Span>& spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.start != b.start) return a.start < b.start;
    // For example, [2,9) comes before [2,5) because 9 > 5; equal ends compare false, so stability
    // keeps their order.
    return a.end > b.end;
  });
}

}  // namespace kivo::detect
