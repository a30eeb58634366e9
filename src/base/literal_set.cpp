// Written by hand: a combined regular expression of thousands of literals
// exceeds the pattern engine's size limit, and a trie over folded characters
// keeps the cost independent of their number.
#include "base/literal_set.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace kivo {

namespace {

char32_t fold(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  return unicode::simple_fold(cp);
}

uint64_t edge_key(uint32_t node, char32_t folded) {
  return (uint64_t{node} << 32) | folded;
}

}  // namespace

LiteralSet::LiteralSet(const std::vector<std::string>& literals) {
  nodes_.emplace_back();
  std::fill(std::begin(root_ascii_), std::end(root_ascii_), kNone);
  for (size_t index = 0; index < literals.size(); ++index) {
    const std::string& literal = literals[index];
    if (literal.empty()) continue;
    const uint32_t id = static_cast<uint32_t>(index);
    uint32_t node = 0;
    nodes_[0].below = std::min(nodes_[0].below, id);
    for (size_t i = 0; i < literal.size();) {
      char32_t folded = fold(utf8::next(literal, i));
      uint32_t next = child(node, folded);
      if (next == kNone) {
        next = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
        if (node == 0 && folded < 0x80)
          root_ascii_[folded] = next;
        else
          edges_.emplace(edge_key(node, folded), next);
      }
      node = next;
      nodes_[node].below = std::min(nodes_[node].below, id);
    }
    nodes_[node].literal = std::min(nodes_[node].literal, id);
  }
}

uint32_t LiteralSet::child(uint32_t node, char32_t folded) const {
  if (node == 0 && folded < 0x80) return root_ascii_[folded];
  auto found = edges_.find(edge_key(node, folded));
  return found == edges_.end() ? kNone : found->second;
}

std::optional<LiteralSet::Hit> LiteralSet::find(std::string_view text, size_t from) const {
  if (empty()) return std::nullopt;
  for (size_t start = from; start < text.size();) {
    size_t i = start;
    char32_t first = fold(utf8::next(text, i));
    const size_t second = i;
    Hit best{start, 0, kNone};
    uint32_t node = child(0, first);
    // Walk down while a literal that beats the best so far can still end below.
    while (node != kNone && nodes_[node].below < best.index) {
      if (nodes_[node].literal < best.index) best = {start, i, nodes_[node].literal};
      if (i >= text.size()) break;
      node = child(node, fold(utf8::next(text, i)));
    }
    if (best.index != kNone) return best;
    start = second;
  }
  return std::nullopt;
}

}  // namespace kivo
