/*
 * Cuts added tokens out of pieces of text with a byte trie. Trie nodes are numbered in insertion
 * order with node 0 the root; edges_ maps a (node, byte) pair to a child, values_ holds the place
 * in the added list of the key ending at a node or -1, and first_ marks the bytes that start any
 * key, so most positions are rejected at once. split_added walks each piece left to right, takes
 * the longest key at each position, applies the single_word, lstrip and rstrip rules, and replaces
 * the piece with the text between matches plus one finished piece per match.
 */
#include "detect/tokenizer_added.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace kivo::detect {

void TokenTrie::insert(std::string_view key, size_t index) {
  if (key.empty()) return;
  first_[static_cast<unsigned char>(key[0])] = true;
  uint32_t node = 0;
  for (char c : key) {
    auto [it, fresh] = edges_.try_emplace(edge(node, c), static_cast<uint32_t>(values_.size()));
    if (fresh) values_.push_back(-1);
    node = it->second;
  }
  if (values_[node] < 0) values_[node] = static_cast<int64_t>(index);
}

// Reads text[at], so `at` must be inside `text`. The deepest key-ending node on the path gives the
// result: with keys "<s" and "<s>", text "<s>x" at 0 yields length 3.
std::optional<std::pair<size_t, size_t>> TokenTrie::longest_at(std::string_view text,
                                                               size_t at) const {
  if (!first_[static_cast<unsigned char>(text[at])]) return std::nullopt;
  std::optional<std::pair<size_t, size_t>> found;
  uint32_t node = 0;
  for (size_t k = at; k < text.size(); ++k) {
    auto it = edges_.find(edge(node, text[k]));
    if (it == edges_.end()) break;
    node = it->second;
    if (values_[node] >= 0) found = {{k + 1 - at, static_cast<size_t>(values_[node])}};
  }
  return found;
}

namespace {

bool is_word_char(char32_t c) {
  return unicode::is_alphanumeric(c) || c == '_';
}

}  // namespace

void split_added(std::vector<Piece>& pieces, const TokenTrie& trie,
                 std::span<const AddedToken> added) {
  if (trie.empty()) return;
  std::vector<Piece> out;
  for (Piece& piece : pieces) {
    if (piece.done) {
      out.push_back(std::move(piece));
      continue;
    }
    const std::string& s = piece.text.text();
    size_t taken = 0;  // end of the last split
    // Empty ranges emit nothing; a token piece holds one token whose offsets run over its whole
    // slice, counted from the slice's start.
    auto emit = [&](size_t start, size_t end, std::optional<uint32_t> id) {
      if (start >= end) return;
      Piece part{piece.text.slice(start, end)};
      if (id) {
        part.done = true;
        part.tokens.push_back({*id, {0, end - start}});
      }
      out.push_back(std::move(part));
    };
    for (size_t i = 0; i < s.size();) {
      auto found = trie.longest_at(s, i);
      if (!found) {
        ++i;
        continue;
      }
      size_t start = i, stop = i + found->first;
      i = stop;
      const AddedToken& token = added[found->second];
      // A rejected single_word match is not retried inside its span: `i` has already moved past
      // it.
      if (token.single_word) {
        size_t before = start, after = stop;
        bool word_before = start > 0 && is_word_char(utf8::prev(s, before));
        bool word_after = stop < s.size() && is_word_char(utf8::next(s, after));
        if (word_before || word_after) continue;
      }
      if (token.lstrip) {
        while (start > taken) {
          size_t back = start;
          if (!unicode::is_white_space(utf8::prev(s, back))) break;
          start = back;
        }
      }
      if (token.rstrip) {
        while (stop < s.size()) {
          size_t next = stop;
          if (!unicode::is_white_space(utf8::next(s, next))) break;
          stop = next;
        }
        // Scanning resumes after the white space rstrip took in.
        i = std::max(i, stop);
      }
      if (start < taken) continue;
      emit(taken, start, std::nullopt);
      emit(start, stop, token.id);
      taken = stop;
    }
    // The rest after the last match, or the whole piece when nothing matched.
    emit(taken, s.size(), std::nullopt);
  }
  pieces = std::move(out);
}

}  // namespace kivo::detect
