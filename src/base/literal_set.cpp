// Written by hand: a combined regular expression of thousands of literals
// exceeds the pattern engine's size limit. The literals are kept folded and
// sorted, so that a walk over the text narrows a run of them character by
// character, as a trie would, in memory proportional to their total length.
#include "base/literal_set.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/unicode.hpp"

namespace kivo {

namespace {

char32_t fold(char32_t cp) {
  if (cp < 0x80) return ascii_lower(cp);
  return unicode::simple_fold(cp);
}

}  // namespace

LiteralSet::LiteralSet(const std::vector<std::string>& literals)
    : LiteralSet(std::vector<std::string_view>(literals.begin(), literals.end())) {}

LiteralSet::LiteralSet(std::span<const std::string_view> literals) {
  if (literals.size() >= std::numeric_limits<uint32_t>::max())
    throw InternalFailure("too many literals for one set");
  // A character takes at least one byte: the folded texts fit in as many
  // characters as the literals have bytes.
  size_t bytes = 0;
  for (std::string_view literal : literals) bytes += literal.size();
  chars_.reserve(bytes);
  entries_.reserve(literals.size());
  for (size_t index = 0; index < literals.size(); ++index) {
    const std::string_view literal = literals[index];
    if (literal.empty()) continue;
    Entry entry{chars_.size(), 0, static_cast<uint32_t>(index)};
    for (size_t i = 0; i < literal.size(); ++entry.length)
      chars_.push_back(fold(utf8::next(literal, i)));
    entries_.push_back(entry);
  }
  // Indexes differ: the order is total.
  sort_in_parts(entries_, kParallelSort, [&](const Entry& a, const Entry& b) {
    auto a_text = std::u32string_view(chars_.data() + a.offset, a.length);
    auto b_text = std::u32string_view(chars_.data() + b.offset, b.length);
    if (int order = a_text.compare(b_text); order != 0) return order < 0;
    return a.index < b.index;
  });
  std::fill(std::begin(root_ascii_), std::end(root_ascii_), Range{});
  for (uint32_t i = 0; i < entries_.size();) {
    const char32_t first = at(entries_[i], 0);
    uint32_t end = i + 1;
    while (end < entries_.size() && at(entries_[end], 0) == first) ++end;
    if (first < 0x80)
      root_ascii_[first] = {i, end};
    else
      root_other_.emplace(first, Range{i, end});
    i = end;
  }
}

LiteralSet::Range LiteralSet::first_range(char32_t folded) const {
  if (folded < 0x80) return root_ascii_[folded];
  auto found = root_other_.find(folded);
  return found == root_other_.end() ? Range{} : found->second;
}

std::optional<LiteralSet::Hit> LiteralSet::find(std::string_view text, size_t from) const {
  if (empty()) return std::nullopt;
  for (size_t start = from; start < text.size();) {
    size_t i = start;
    Range run = first_range(fold(utf8::next(text, i)));
    const size_t second = i;
    Hit best{start, 0, std::numeric_limits<size_t>::max()};
    // Every entry of `run` begins with the text's first `depth` characters.
    for (uint32_t depth = 1; run.begin < run.end; ++depth) {
      // Entries exactly `depth` long sort first; the first of them has the
      // lowest index among them.
      const Entry& shortest = entries_[run.begin];
      if (shortest.length == depth) {
        if (shortest.index < best.index) best = {start, i, shortest.index};
        while (run.begin < run.end && entries_[run.begin].length == depth) ++run.begin;
      }
      if (run.begin == run.end || i >= text.size()) break;
      const char32_t next = fold(utf8::next(text, i));
      auto begin = entries_.begin() + run.begin, end = entries_.begin() + run.end;
      auto low = std::lower_bound(begin, end, next,
                                  [&](const Entry& e, char32_t c) { return at(e, depth) < c; });
      auto high = std::upper_bound(low, end, next,
                                   [&](char32_t c, const Entry& e) { return c < at(e, depth); });
      run = {static_cast<uint32_t>(low - entries_.begin()),
             static_cast<uint32_t>(high - entries_.begin())};
    }
    if (best.index != std::numeric_limits<size_t>::max()) return best;
    start = second;
  }
  return std::nullopt;
}

}  // namespace kivo
