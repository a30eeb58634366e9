// ASCII character classes and case, for the rules that look at ASCII alone
// (identifiers, slugs, digits of numbers) and for the fast path of texts
// that are all ASCII. Each works on a byte (char) or a code point (char32_t);
// a byte of a multi-byte UTF-8 sequence is never in any class.
#pragma once

#include <algorithm>
#include <concepts>
#include <string>
#include <string_view>

namespace kivo {

template <std::integral C>
constexpr bool is_ascii_digit(C c) {
  return c >= C('0') && c <= C('9');
}
template <std::integral C>
constexpr bool is_ascii_upper(C c) {
  return c >= C('A') && c <= C('Z');
}
template <std::integral C>
constexpr bool is_ascii_lower(C c) {
  return c >= C('a') && c <= C('z');
}
template <std::integral C>
constexpr bool is_ascii_alpha(C c) {
  return is_ascii_upper(c) || is_ascii_lower(c);
}
template <std::integral C>
constexpr bool is_ascii_alnum(C c) {
  return is_ascii_digit(c) || is_ascii_alpha(c);
}
template <std::integral C>
constexpr C ascii_lower(C c) {
  return is_ascii_upper(c) ? static_cast<C>(c - C('A') + C('a')) : c;
}
template <std::integral C>
constexpr C ascii_upper(C c) {
  return is_ascii_lower(c) ? static_cast<C>(c - C('a') + C('A')) : c;
}

// True when every byte of `text` is below 0x80.
inline bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `text` with its ASCII letters lower-cased; other bytes unchanged.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The number of the digits 0 to 9 in `text`.
inline size_t count_ascii_digits(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), is_ascii_digit<char>));
}

inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

}  // namespace kivo
