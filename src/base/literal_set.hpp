// A set of literal texts searched for in a text without regard to letter
// case: two characters match when their simple case foldings are equal (so K,
// k and the Kelvin sign match, as do s, S and the long s).
// A search takes the leftmost start at which any literal matches and, there,
// the literal that comes first in the list given at construction, which need
// not be the longest; the match ends where the walk over the text ended, not
// a literal's byte length after its start, since folded characters can differ
// in UTF-8 length. Searching a text of n characters costs at most n times the
// length of the longest literal, whatever the number of literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kivo {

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
  explicit LiteralSet(const std::vector<std::string>& literals);

  // The first match that starts at or after byte offset `from`, which must be
  // a character boundary.
  std::optional<Hit> find(std::string_view text, size_t from = 0) const;
  bool empty() const { return nodes_.size() == 1; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Node {
    uint32_t literal = kNone;  // first literal in the list that ends here
    uint32_t below = kNone;    // first literal that ends here or deeper
  };
  uint32_t child(uint32_t node, char32_t folded) const;

  std::vector<Node> nodes_;
  uint32_t root_ascii_[128];                      // the root's children by folded ASCII character
  std::unordered_map<uint64_t, uint32_t> edges_;  // (node, folded character) -> node
};

}  // namespace kivo
