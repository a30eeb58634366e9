#include "base/digits.hpp"

#include <charconv>
#include <string_view>

namespace kivo {

ShortestDigits shortest_digits(double value) {
  // to_chars without a precision gives the shortest round-trip digits; its
  // scientific form ("-d.ddde+XXX", at most 17 digits) places them.
  char text[32];
  const char* const end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  const std::string_view sci(text, static_cast<size_t>(end - text));
  ShortestDigits out;
  size_t i = 0;
  if (sci[i] == '-') {
    out.negative = true;
    ++i;
  }
  const size_t e = sci.find('e', i);
  for (; i < e; ++i) {
    if (sci[i] != '.') out.buffer[out.count++] = sci[i];
  }
  std::string_view exponent = sci.substr(e + 1);
  if (exponent.front() == '+') exponent.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp10);
  out.point = exp10 + 1;
  return out;
}

}  // namespace kivo
