/*
 * Builds and checks token texts of the form prefix_n: it turns a column name into a prefix, writes
 * the number in decimal, and recognizes whole tokens strictly or their endings loosely.
 */
#include "store/token_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kivo::store {

namespace {

using Digits = std::array<char, std::numeric_limits<uint64_t>::digits10 + 1>;

// Digits holds 20 chars, the length of the largest uint64_t in decimal. to_chars writes no
// terminator, so the returned count is the text's length.
size_t number_text(uint64_t n, Digits& digits) {
  return static_cast<size_t>(std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr -
                             digits.data());
}

}  // namespace

std::string token_prefix(std::string_view column_name) {
  std::string slug;
  bool pending_separator = false;
  // The name is walked by code point, so a multibyte character counts as one separator.
  for (size_t i = 0; i < column_name.size();) {
    char32_t cp = utf8::next(column_name, i);
    if (!is_ascii_alnum(cp)) {
      pending_separator = true;
      continue;
    }
    // A separator is written only between two kept pieces, so leading, trailing and repeated ones
    // vanish: "User ID#2" becomes "user_id_2".
    if (pending_separator && !slug.empty()) slug += '_';
    pending_separator = false;
    slug += static_cast<char>(ascii_lower(cp));
  }
  if (slug.empty()) return "id";
  // For example, "2nd col" gives "id_2nd_col", which keeps the first character a letter.
  if (is_ascii_digit(slug[0])) return "id_" + slug;
  return slug;
}

size_t token_size(std::string_view prefix, uint64_t n) {
  Digits digits;
  return prefix.size() + 1 + number_text(n, digits);
}

char* write_token(char* out, std::string_view prefix, uint64_t n) {
  Digits digits;
  const size_t count = number_text(n, digits);
  // For prefix "name" and n 42, this writes "name_42", the seven bytes token_size counts.
  if (!prefix.empty()) std::memcpy(out, prefix.data(), prefix.size());
  out[prefix.size()] = '_';
  std::memcpy(out + prefix.size() + 1, digits.data(), count);
  return out + prefix.size() + 1 + count;
}

std::string make_token(std::string_view prefix, uint64_t n) {
  std::string token(token_size(prefix, n), '\0');
  write_token(token.data(), prefix, n);
  return token;
}

bool is_token(std::string_view text) {
  // The last "_" splits prefix from number: "id_2nd_col_7" has prefix "id_2nd_col" and number 7,
  // while "name_07" fails on its leading zero.
  const size_t underscore = text.rfind('_');
  if (text.empty() || !is_ascii_lower(text[0]) || underscore == std::string_view::npos) {
    return false;
  }
  const std::string_view number = text.substr(underscore + 1);
  if (number.empty() || number[0] == '0' ||
      !std::all_of(number.begin(), number.end(), is_ascii_digit<char>)) {
    return false;
  }
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(underscore),
                     [](char c) { return is_ascii_lower(c) || is_ascii_digit(c) || c == '_'; });
}

bool ends_like_token(std::string_view text) {
  const size_t underscore = text.rfind('_');
  // Anything may precede the last "_" here, and the digits may have leading zeros, but "_3" fails.
  if (underscore == std::string_view::npos || underscore == 0) return false;
  const std::string_view digits = text.substr(underscore + 1);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), is_ascii_digit<char>);
}

const Pattern& token_pattern() {
  // The prefix takes every "_" and digit it can, so a match is a whole word
  // and its number is the word's last.
  static const Pattern pattern = Pattern::fixed(R"(\b[a-z][a-z0-9_]*_[1-9][0-9]*\b)");
  return pattern;
}

}  // namespace kivo::store
