#include "pseudo/known_value_pass.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/ascii.hpp"
#include "base/literal_set.hpp"
#include "base/unicode.hpp"

namespace kivo::pseudo {

namespace {

// `tokens` is ordered and without overlaps.
bool overlaps_token(const std::vector<Range>& tokens, size_t start, size_t end) {
  auto first_ending_after = std::upper_bound(tokens.begin(), tokens.end(), start,
                                             [](size_t s, const Range& r) { return s < r.end; });
  return first_ending_after != tokens.end() && first_ending_after->start < end;
}

}  // namespace

bool is_distinctive(std::string_view value) {
  std::string_view trimmed = unicode::trim(value);
  if (utf8::length(trimmed) < 5) return false;
  if (count_ascii_digits(trimmed) > 0) return true;
  return unicode::split_white_space(trimmed).size() >= 2;
}

uint64_t replace_known_values(std::vector<CellText>& cells,
                              const std::vector<std::string>& found_values,
                              const TokenRegistry& registry) {
  std::vector<std::string> candidates;
  for (const std::string& v : found_values)
    if (is_distinctive(v)) candidates.push_back(v);
  if (candidates.empty()) return 0;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::unordered_map<std::string, std::string_view> lower;
  for (const std::string& c : candidates) {
    if (auto token = registry.token_of(c)) lower.insert_or_assign(unicode::to_lower(c), *token);
  }
  // One pattern engine expression of thousands of alternatives may be
  // refused; the literal set takes any number of them.
  const LiteralSet set(candidates);

  uint64_t count = 0;
  std::vector<LiteralSet::Hit> hits;
  for (CellText& cell : cells) {
    const std::string& text = cell.text;
    std::string out;
    size_t copied = 0;
    bool replaced = false;
    hits.clear();
    set.find_words(text, hits);
    for (const LiteralSet::Hit& hit : hits) {
      if (overlaps_token(cell.tokens, hit.start, hit.end)) continue;
      auto token = lower.find(unicode::to_lower(text.substr(hit.start, hit.end - hit.start)));
      if (token == lower.end()) continue;
      out.append(text, copied, hit.start - copied);
      out += token->second;
      copied = hit.end;
      replaced = true;
      ++count;
    }
    if (!replaced) continue;
    out.append(text, copied);
    cell.text = std::move(out);
    cell.changed = true;
  }
  return count;
}

}  // namespace kivo::pseudo
