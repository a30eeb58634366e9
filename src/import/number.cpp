#include "import/number.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace kivo::import {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool equals_ascii_nocase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Drops one leading '+' (from_chars refuses it) and notes a '-'.
std::string_view unsigned_part(std::string_view text, bool* negative) {
  *negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    *negative = text[0] == '-';
    text.remove_prefix(1);
  }
  return text;
}

// The power of ten of the first non-zero digit of a decimal number that
// passed the grammar check (digits, at most one '.', optional exponent):
// positive for a value of 10 or more. Only its sign matters to the caller, so
// the exponent is read with saturation.
int64_t decimal_magnitude(std::string_view digits) {
  int64_t exponent = 0;
  size_t e = digits.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view exp = digits.substr(e + 1);
    bool negative = false;
    exp = unsigned_part(exp, &negative);
    for (char c : exp) {
      if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (c - '0');
    }
    if (negative) exponent = -exponent;
    digits = digits.substr(0, e);
  }
  size_t point = digits.find('.');
  std::string_view whole = digits.substr(0, point);
  size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) {
    return exponent + static_cast<int64_t>(whole.size() - first) - 1;
  }
  if (point == std::string_view::npos) return exponent;
  std::string_view fraction = digits.substr(point + 1);
  size_t nonzero = fraction.find_first_not_of('0');
  if (nonzero == std::string_view::npos) return exponent;
  return exponent - static_cast<int64_t>(nonzero) - 1;
}

// True for digits with at most one '.', at least one digit, then an optional
// exponent with an optional sign and at least one digit.
bool is_decimal(std::string_view text) {
  size_t i = 0;
  size_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (is_digit(text[i])) {
      ++digits;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i == text.size()) return true;
  if (text[i] != 'e' && text[i] != 'E') return false;
  ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<int64_t> parse_integer(std::string_view text) {
  bool negative = false;
  std::string_view digits = unsigned_part(text, &negative);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  // The sign goes back in front so that the most negative value parses.
  std::string_view signed_text = negative ? text : digits;
  int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_real(std::string_view text) {
  bool negative = false;
  std::string_view body = unsigned_part(text, &negative);
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ascii_nocase(body, "inf") || equals_ascii_nocase(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ascii_nocase(body, "nan")) {
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  }
  if (!is_decimal(body)) return std::nullopt;
  // from_chars, unlike strtod, reads the same in every locale.
  double value = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Reported alike for overflow and underflow, with the value untouched.
    value = decimal_magnitude(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return sign * value;
}

}  // namespace kivo::import
