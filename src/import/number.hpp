// The numbers a cell of imported text may hold. Both readers take the whole
// text (no white space around it) and never depend on the process locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::import {

// An optional '+' or '-' and one or more ASCII digits, within the signed
// 64-bit range.
std::optional<int64_t> parse_integer(std::string_view text);

// An optional '+' or '-', then inf, infinity or nan in any letter case, or
// digits with at most one '.' (at least one digit in all) and an optional
// exponent ('e' or 'E', an optional sign, at least one digit). A value too
// large for a 64-bit float is infinite, one too small is zero (with its sign).
std::optional<double> parse_real(std::string_view text);

}  // namespace kivo::import
