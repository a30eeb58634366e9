/*
 * Finds values replaced elsewhere and rewrites their whole-word occurrences, in any letter case,
 * into their tokens. FoundCandidates keeps registry entries of distinctive values as a pass runs
 * and later hands back their texts. KnownValueReplacer is built once from those texts: a literal
 * set finds hits, and a list sorted by hash maps each lower-cased text to a token. Each replace
 * call finds the hits, skips those overlapping tokens already written, looks up each remaining hit
 * and copies the text around the hits into a new string.
 */
#include "pseudo/known_value_pass.hpp"

#include <algorithm>
#include <functional>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kivo::pseudo {

namespace {

// `tokens` is ordered and without overlaps.
bool overlaps_token(std::span<const Range> tokens, size_t start, size_t end) {
  // Because the tokens are ordered and disjoint, only the first one ending after `start` can
  // overlap. With tokens [2,5) and [8,10) and a hit [5,8), that token is [8,10), and its start 8
  // is not below 8, so the hit is free.
  auto first_ending_after = std::upper_bound(tokens.begin(), tokens.end(), start,
                                             [](size_t s, const Range& r) { return s < r.end; });
  return first_ending_after != tokens.end() && first_ending_after->start < end;
}

uint64_t hash_of(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

}  // namespace

bool is_distinctive(std::string_view value) {
  std::string_view trimmed = unicode::trim(value);
  if (utf8::length(trimmed) < 5) return false;
  // One ASCII digit is enough: "12345" passes, while "Maria" fails for want of a digit or a second
  // word.
  if (count_ascii_digits(trimmed) > 0) return true;
  return unicode::split_white_space(trimmed).size() >= 2;
}

void FoundCandidates::add(std::string_view value, const TokenRegistry& registry) {
  if (!is_distinctive(value)) return;
  // A value with no entry in the table is dropped and never becomes a candidate.
  std::optional<size_t> entry = registry.table().find(value);
  if (entry) entries_.push_back(static_cast<uint32_t>(*entry));
}

std::vector<std::string_view> FoundCandidates::values(const TokenRegistry& registry) const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (uint32_t e : entries_) out.push_back(registry[e].value);
  return out;
}

KnownValueReplacer::KnownValueReplacer(std::span<const std::string_view> found_values,
                                       const TokenRegistry& registry) {
  std::vector<std::string_view> candidates;
  for (std::string_view v : found_values)
    if (is_distinctive(v)) candidates.push_back(v);
  if (candidates.empty()) return;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  for (std::string_view c : candidates) {
    // A candidate without a token is skipped here but still joins the set below; its hits are then
    // dropped in replace.
    std::optional<std::string_view> token = registry.token_of(c);
    if (!token) continue;
    // Lowered forms share one growing string and are stored by offset, since the string may
    // reallocate.
    const size_t at = lowered_.size();
    lowered_ += unicode::to_lower(c);
    std::string_view lowered = std::string_view(lowered_).substr(at);
    tokens_.push_back({hash_of(lowered), at, lowered.size(), *token});
  }
  auto text = [&](const Lowered& l) { return std::string_view(lowered_).substr(l.at, l.size); };
  // Sorting by hash and then text makes equal lowered texts adjacent. The sort is stable, so equal
  // texts keep their candidate order.
  std::stable_sort(tokens_.begin(), tokens_.end(), [&](const Lowered& a, const Lowered& b) {
    return a.hash != b.hash ? a.hash < b.hash : text(a) < text(b);
  });
  // Of equal texts the last stands last: keep it alone.
  size_t kept = 0;
  // Only the last of each run of equal texts survives: if "Ann Lee" and "ANN LEE" both lower to
  // "ann lee", the later candidate's token wins.
  for (size_t i = 0; i < tokens_.size(); ++i) {
    if (i + 1 < tokens_.size() && tokens_[i + 1].hash == tokens_[i].hash &&
        text(tokens_[i + 1]) == text(tokens_[i]))
      continue;
    tokens_[kept++] = tokens_[i];
  }
  tokens_.resize(kept);
  // One pattern engine expression of thousands of alternatives may be
  // refused; the literal set takes any number of them.
  set_.emplace(std::move(candidates));
}

std::optional<std::string_view> KnownValueReplacer::token_of_lowered(
    std::string_view lowered) const {
  const uint64_t hash = hash_of(lowered);
  // Different texts may share a hash, so the run of equal hashes is scanned and compared by text.
  auto it = std::lower_bound(tokens_.begin(), tokens_.end(), hash,
                             [](const Lowered& l, uint64_t h) { return l.hash < h; });
  for (; it != tokens_.end() && it->hash == hash; ++it) {
    if (std::string_view(lowered_).substr(it->at, it->size) == lowered) return it->token;
  }
  return std::nullopt;
}

uint64_t KnownValueReplacer::replace(std::string& text, std::span<const Range> tokens,
                                     std::vector<LiteralSet::Hit>& hits) const {
  std::string out;
  const uint64_t count = replace(text, tokens, hits, out);
  // `text` is overwritten only when a replacement happened; otherwise it and `out` stay as they
  // were.
  if (count > 0) text = std::move(out);
  return count;
}

uint64_t KnownValueReplacer::replace(std::string_view text, std::span<const Range> tokens,
                                     std::vector<LiteralSet::Hit>& hits, std::string& out) const {
  if (!set_) return 0;
  hits.clear();
  set_->find_words(text, hits);
  std::string replaced;
  size_t copied = 0;
  uint64_t count = 0;
  for (const LiteralSet::Hit& hit : hits) {
    if (overlaps_token(tokens, hit.start, hit.end)) continue;
    // The hit is lower-cased so that a match in any case finds the one token kept for that form.
    auto token = token_of_lowered(unicode::to_lower(text.substr(hit.start, hit.end - hit.start)));
    if (!token) continue;
    // This copies the text from the end of the last replaced hit up to this hit's start.
    replaced.append(text, copied, hit.start - copied);
    replaced += *token;
    copied = hit.end;
    ++count;
  }
  if (count == 0) return 0;
  replaced.append(text, copied);
  out = std::move(replaced);
  return count;
}

}  // namespace kivo::pseudo
