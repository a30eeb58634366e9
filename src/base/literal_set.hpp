// A set of literal texts searched for in a text without regard to letter
// case: two characters match when their simple case foldings are equal (so K,
// k and the Kelvin sign match, as do s, S and the long s).
// A search takes the leftmost start at which any literal matches and, there,
// the literal that comes first in the list given at construction, which need
// not be the longest; the match ends where the walk over the text ended, not
// a literal's byte length after its start, since folded characters can differ
// in UTF-8 length. Searching a text of n characters costs at most n times the
// length of the longest literal times the logarithm of their number; memory
// grows with the literals' total length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kivo {

// Sets of at least this many literals are sorted in parts at once.
inline constexpr size_t kParallelSort = size_t{1} << 15;

class LiteralSet {
 public:
  struct Hit {
    size_t start = 0;  // byte offsets into the text, end exclusive
    size_t end = 0;
    size_t index = 0;  // the literal's position in the construction list
    bool operator==(const Hit&) const = default;
  };

  // `literals` in order of preference; empty literals never match. Literals
  // and searched texts are UTF-8 (an ill-formed byte reads as U+FFFD).
  explicit LiteralSet(std::span<const std::string_view> literals);
  explicit LiteralSet(const std::vector<std::string>& literals);

  // The first match that starts at or after byte offset `from`, which must be
  // a character boundary.
  std::optional<Hit> find(std::string_view text, size_t from = 0) const;
  bool empty() const { return entries_.empty(); }

 private:
  // One literal, folded, as a stretch of chars_.
  struct Entry {
    size_t offset = 0;
    uint32_t length = 0;  // in characters
    uint32_t index = 0;   // position in the construction list
  };
  struct Range {
    uint32_t begin = 0, end = 0;
  };
  char32_t at(const Entry& e, uint32_t depth) const { return chars_[e.offset + depth]; }
  Range first_range(char32_t folded) const;

  std::vector<char32_t> chars_;
  // Sorted by folded text, then by index: the literals that share a prefix
  // form one run, and the first of a run of equal texts comes first in the list.
  std::vector<Entry> entries_;
  Range root_ascii_[128];                           // the run of each ASCII first character
  std::unordered_map<char32_t, Range> root_other_;  // and of every other one
};

}  // namespace kivo
