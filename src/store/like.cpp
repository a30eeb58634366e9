#include "store/like.hpp"

#include <cstddef>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kivo::store {

namespace {

constexpr char32_t kAnyRun = 0x110000;
constexpr char32_t kAnyOne = 0x110001;

// The simple case fold of the character at `i`, moving `i` past it.
inline char32_t next_folded(std::string_view text, size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    ++i;
    return ascii_lower(char32_t{c});
  }
  return unicode::simple_fold(utf8::next(text, i));
}

}  // namespace

LikePattern::LikePattern(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size();) {
    char32_t c = next_folded(pattern, i);
    // Consecutive "%" match what one does; keeping one spares the backtracking.
    if (c == '%') {
      if (items_.empty() || items_.back() != kAnyRun) items_.push_back(kAnyRun);
    } else {
      items_.push_back(c == '_' ? kAnyOne : c);
    }
  }
}

// Hand-written because a backtracking regular expression takes exponential
// time on patterns like '%a%a%a%b', and a linear-time engine would have to be
// compiled per pattern; LIKE needs only "%" and "_", for which the greedy scan
// that backtracks to the last "%" is exact.
bool LikePattern::matches(std::string_view value) const {
  const size_t m = items_.size();
  size_t p = 0;  // next pattern item
  size_t v = 0;  // byte offset of the next value character
  // The item after the last "%" seen, and the value offset from which that
  // "%" is next extended by one character.
  size_t star_p = std::string_view::npos;
  size_t star_v = 0;
  while (v < value.size()) {
    if (p < m && items_[p] == kAnyRun) {
      star_p = ++p;
      star_v = v;
      continue;
    }
    if (p < m) {
      size_t next = v;
      char32_t c = next_folded(value, next);
      if (items_[p] == kAnyOne || items_[p] == c) {
        ++p;
        v = next;
        continue;
      }
    }
    // Mismatch: let the last "%" swallow one more character and retry.
    if (star_p == std::string_view::npos) return false;
    next_folded(value, star_v);
    p = star_p;
    v = star_v;
  }
  while (p < m && items_[p] == kAnyRun) ++p;
  return p == m;
}

}  // namespace kivo::store
