// The added tokens of tokenizer.json: texts cut out of the input whole, each
// one token of its own id, before normalizing (tokens marked not normalized)
// or right after it (the others, matched in their normalized form). The
// longest token at the leftmost place wins; a single_word token is taken
// only where no word character touches it, and lstrip / rstrip take the
// white space beside it into it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "detect/tokenizer_models.hpp"

namespace kivo::detect {

struct AddedToken {
  uint32_t id;
  std::string content;
  bool single_word, lstrip, rstrip, normalized;
};

// Leftmost-longest matching of token texts in a byte trie.
class TokenTrie {
 public:
  TokenTrie() : values_{-1} {}
  // Files `key` (not empty) under `index`; a key filed before keeps its index.
  void insert(std::string_view key, size_t index);
  bool empty() const { return values_.size() == 1; }
  // The longest key at `at`: its length and index.
  std::optional<std::pair<size_t, size_t>> longest_at(std::string_view text, size_t at) const;

 private:
  static uint64_t edge(uint32_t node, char c) {
    return (uint64_t{node} << 8) | static_cast<unsigned char>(c);
  }
  std::vector<int64_t> values_;
  std::unordered_map<uint64_t, uint32_t> edges_;
  std::array<bool, 256> first_{};
};

// Cuts the tokens of `trie` (whose indexes are places in `added`) out of the
// pieces that have no tokens yet; each becomes a piece holding its token.
void split_added(std::vector<Piece>& pieces, const TokenTrie& trie,
                 std::span<const AddedToken> added);

}  // namespace kivo::detect
