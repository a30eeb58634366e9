// The shortest decimal digits of a double: the fewest significant digits
// that read back as the same double (the round trip of std::to_chars), with
// the place of the decimal point. Every text form of a floating-point value
// (JSON, SQL cell text) is laid out from these.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivo {

struct ShortestDigits {
  bool negative = false;  // the sign bit, so -0.0 is negative
  int point = 0;          // the value is 0.DIGITS times ten to this power
  // No leading zero, except "0" for zero; at most 17 of them.
  std::string_view digits() const { return {buffer, count}; }

  char buffer[17] = {};
  size_t count = 0;
};

// `value` must be finite.
ShortestDigits shortest_digits(double value);

}  // namespace kivo
