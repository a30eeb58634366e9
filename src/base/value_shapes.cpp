/*
 * Shape tests for single values. Three anchored patterns are compiled on first use into one
 * function-local static, which later calls share. The card test adds a digit count and the Luhn
 * sum. The phone test adds a digit count and rejects plain decimal numbers.
 */
#include "base/value_shapes.hpp"

#include "base/ascii.hpp"
#include "base/pattern.hpp"
#include "base/unicode.hpp"

namespace kivo {

namespace {

struct ShapePatterns {
  Pattern email = Pattern::fixed("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$");
  Pattern iban = Pattern::fixed("^\\p{Lu}{2}\\d{2}[\\p{Lu}0-9]{10,30}$");
  Pattern phone = Pattern::fixed("^\\+?[\\d\\s()\\-.]{7,22}$");
};

const ShapePatterns& shape_patterns() {
  // Initialization of a function-local static happens once, even when several threads call this at
  // the same time.
  static const ShapePatterns patterns;
  return patterns;
}

// An optional minus, digits, one point, digits. A leading "+" is left to the
// phone test: "+1.5555551212" is how some registries write a phone number.
bool is_decimal_number(std::string_view value) {
  value = unicode::trim(value);
  if (value.starts_with('-')) value.remove_prefix(1);
  const size_t point = value.find('.');
  // The point must exist and have a digit on each side: "-12.345678" is a decimal number, while
  // ".5", "5." and "12" are not.
  if (point == 0 || point == std::string_view::npos || point + 1 == value.size()) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    // A second point fails here, so "1.2.3" is not a number.
    if (i != point && !is_ascii_digit(value[i])) return false;
  }
  return true;
}

}  // namespace

bool passes_luhn(std::string_view text) {
  unsigned sum = 0;
  bool doubled = false, any = false;
  // Non-digits are skipped without flipping `doubled`, so separators do not shift the doubling.
  // Example: "79927398713" sums to 70, which passes.
  for (size_t i = text.size(); i-- > 0;) {
    if (!is_ascii_digit(text[i])) continue;
    unsigned d = static_cast<unsigned>(text[i] - '0');
    if (doubled) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
    doubled = !doubled;
    any = true;
  }
  return any && sum % 10 == 0;
}

bool is_email_shape(std::string_view value) {
  return matches_somewhere(shape_patterns().email, value);
}

bool is_iban_shape(std::string_view value) {
  std::string compact;
  for (char c : value) {
    // Only U+0020 is removed; tabs and other blanks stay and make the pattern fail.
    if (c != ' ') compact.push_back(c);
  }
  return matches_somewhere(shape_patterns().iban, compact);
}

bool is_card_shape(std::string_view value) {
  for (char c : value) {
    if (!is_ascii_digit(c) && c != ' ' && c != '-') return false;
  }
  std::string digits = digits_only(value);
  return digits.size() >= 13 && digits.size() <= 19 && passes_luhn(digits);
}

bool is_phone_shape(std::string_view value) {
  if (!matches_somewhere(shape_patterns().phone, value)) return false;
  size_t digits = digits_only(value).size();
  if (digits < 7 || digits > 15) return false;
  if (is_decimal_number(value)) return false;
  // Example: "5551212" has 7 digits and no separator, so it fails; "5555551212" has 10 and passes.
  return value.find_first_of(" (+-.") != std::string_view::npos || digits >= 10;
}

std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_ascii_digit(c)) out.push_back(c);
  }
  return out;
}

}  // namespace kivo
