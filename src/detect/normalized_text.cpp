/*
 * Keeps a text and its rewrites aligned byte by byte to the original, so that ranges in the
 * rewritten form can be turned back into original byte ranges. The constructor aligns each byte to
 * its whole source character. transform, replace and prepend rebuild the text and the alignment
 * vector in step, and keep both the same length. slice and split cut out pieces that carry their
 * own alignments. The free functions build the ordered match and non-match stretch lists that
 * replace and split consume.
 */
#include "detect/normalized_text.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace kivo::detect {

namespace {

// Byte length of the UTF-8 character starting at `at`, measured by letting utf8::next advance a
// copy of the offset.
size_t char_size(std::string_view text, size_t at) {
  size_t i = at;
  utf8::next(text, i);
  return i - at;
}

}  // namespace

// Every byte of a character is aligned to the whole character: for "é" (two bytes) both alignments
// are {0, 2}, so any byte of it maps back to all of it.
NormalizedText::NormalizedText(std::string_view original) : text_(original) {
  alignments_.reserve(text_.size());
  for (size_t i = 0; i < text_.size();) {
    size_t at = i;
    utf8::next(text_, i);
    alignments_.insert(alignments_.end(), i - at, Offsets{at, i});
  }
}

Offsets NormalizedText::original_range(size_t start, size_t end) const {
  // A range that ends past the alignment vector is also returned shifted by start_ rather than
  // looked up.
  if (start >= end || end > alignments_.size()) return {start_ + start, start_ + end};
  return {alignments_[start].first, alignments_[end - 1].second};
}

// Example: "abc" with changes {X,0},{Y,-1}. X takes a's alignment {0,1} and pos moves to 1. Y
// takes b's alignment {1,2}, pos moves to 2, then c is skipped. The result is "XY" aligned
// {0,1},{1,2}.
void NormalizedText::transform(const std::vector<CharChange>& changes, size_t skip) {
  size_t pos = 0;
  for (size_t k = 0; k < skip && pos < text_.size(); ++k) pos += char_size(text_, pos);
  std::string text;
  std::vector<Offsets> alignments;
  text.reserve(text_.size());
  alignments.reserve(text_.size());
  for (const CharChange& change : changes) {
    Offsets align{start_, start_};
    // Once pos has run past the text, even a replacing change is aligned like an insertion, to the
    // last byte, because there is no character left to take.
    if (change.change > 0 || pos >= alignments_.size()) {
      // An inserted character shares the alignment of the byte before it.
      if (pos >= 1) align = alignments_[std::min(pos, alignments_.size()) - 1];
    } else {
      align = alignments_[pos];
      pos += char_size(text_, pos);
    }
    // Removals stop at the end of the text, so a change asking to remove more characters than
    // remain removes only what is left.
    for (int k = 0; k < -change.change && pos < text_.size(); ++k) pos += char_size(text_, pos);
    size_t before = text.size();
    utf8::append(text, change.c);
    alignments.insert(alignments.end(), text.size() - before, align);
  }
  text_ = std::move(text);
  alignments_ = std::move(alignments);
}

// Stretches must come in text order without overlaps, because `last` only moves forward and each
// gap is copied from `last` to the match's start.
void NormalizedText::replace(const std::vector<Stretch>& stretches, std::string_view content) {
  std::string text;
  std::vector<Offsets> alignments;
  text.reserve(text_.size());
  alignments.reserve(text_.size());
  size_t last = 0;
  for (const Stretch& s : stretches) {
    if (!s.match) continue;
    auto [start, end] = s.range;
    text.append(text_, last, start - last);
    alignments.insert(alignments.end(), alignments_.begin() + static_cast<ptrdiff_t>(last),
                      alignments_.begin() + static_cast<ptrdiff_t>(start));
    // An empty match at offset 0 has no byte before its end, so its content is aligned to the
    // empty range at this piece's start.
    Offsets align = end >= 1 ? alignments_[end - 1] : Offsets{start_, start_};
    text.append(content);
    alignments.insert(alignments.end(), content.size(), align);
    last = end;
  }
  text.append(text_, last);
  alignments.insert(alignments.end(), alignments_.begin() + static_cast<ptrdiff_t>(last),
                    alignments_.end());
  text_ = std::move(text);
  alignments_ = std::move(alignments);
}

void NormalizedText::prepend(std::string_view prefix) {
  // An empty text has no first alignment to copy, so nothing is inserted.
  if (text_.empty() || prefix.empty()) return;
  text_.insert(0, prefix);
  Offsets first = alignments_.front();
  alignments_.insert(alignments_.begin(), prefix.size(), first);
}

NormalizedText NormalizedText::slice(size_t start, size_t end) const {
  NormalizedText piece;
  piece.text_ = text_.substr(start, end - start);
  piece.alignments_.assign(alignments_.begin() + static_cast<ptrdiff_t>(start),
                           alignments_.begin() + static_cast<ptrdiff_t>(end));
  // An empty piece has no byte to take an origin from, so its start is this text's start moved by
  // `start`.
  piece.start_ = start < end ? alignments_[start].first : start_ + start;
  return piece;
}

// Only stretches whose `match` is false become pieces. Removed keeps each stretch's flag, so
// matches are dropped. Every other behavior clears the flag on the merged cuts, so matches are
// kept, either alone or joined to a neighbour.
std::vector<NormalizedText> NormalizedText::split(const std::vector<Stretch>& stretches,
                                                  SplitBehavior behavior) const {
  // Which stretches become pieces: (range, removed).
  std::vector<Stretch> cuts;
  cuts.reserve(stretches.size());
  bool previous_match = false;
  switch (behavior) {
    case SplitBehavior::Removed:
      cuts = stretches;
      break;
    case SplitBehavior::Isolated:
      for (const Stretch& s : stretches) cuts.push_back({s.range, false});
      break;
    case SplitBehavior::Contiguous:
      for (const Stretch& s : stretches) {
        // Contiguous joins runs of stretches with the same flag: non-match, match, match gives two
        // pieces.
        if (s.match == previous_match && !cuts.empty()) {
          cuts.back().range.second = s.range.second;
        } else {
          cuts.push_back({s.range, false});
        }
        previous_match = s.match;
      }
      break;
    case SplitBehavior::MergedWithPrevious:
      for (const Stretch& s : stretches) {
        // A match joins the piece before it, unless that piece was itself a match or there is none
        // yet.
        if (s.match && !previous_match && !cuts.empty()) {
          cuts.back().range.second = s.range.second;
        } else {
          cuts.push_back({s.range, false});
        }
        previous_match = s.match;
      }
      break;
    case SplitBehavior::MergedWithNext:
      // This walks the list backwards, so a match joins the stretch after it. The cuts are
      // reversed back into text order at the end.
      for (auto it = stretches.rbegin(); it != stretches.rend(); ++it) {
        if (it->match && !previous_match && !cuts.empty()) {
          cuts.back().range.first = it->range.first;
        } else {
          cuts.push_back({it->range, false});
        }
        previous_match = it->match;
      }
      std::reverse(cuts.begin(), cuts.end());
      break;
  }
  std::vector<NormalizedText> pieces;
  pieces.reserve(cuts.size());
  for (const Stretch& cut : cuts) {
    if (!cut.match) pieces.push_back(slice(cut.range.first, cut.range.second));
  }
  return pieces;
}

void invert(std::vector<Stretch>& stretches) {
  for (Stretch& s : stretches) s.match = !s.match;
}

Result<std::vector<Stretch>> pattern_stretches(const Pattern& pattern, std::string_view text) {
  // Empty text gives one empty non-match stretch, so callers always get at least one stretch.
  if (text.empty()) return std::vector<Stretch>{{{0, 0}, false}};
  auto subject = Subject::check(text);
  if (!subject) return std::unexpected(subject.error());
  auto matches = pattern.find_all(*subject);
  if (!matches) return std::unexpected(matches.error());
  std::vector<Stretch> out;
  size_t last = 0;
  for (const Match& m : *matches) {
    // Zero-length gaps are skipped. For "a1b" with a digit pattern the result is {[0,1) no},
    // {[1,2) yes}, {[2,3) no}.
    if (last != m.start()) out.push_back({{last, m.start()}, false});
    out.push_back({{m.start(), m.end()}, true});
    last = m.end();
  }
  if (last != text.size()) out.push_back({{last, text.size()}, false});
  return out;
}

Result<std::vector<Stretch>> stretches_of(const std::optional<Pattern>& pattern,
                                          std::string_view text) {
  // Without a pattern even an empty text gives the single stretch {0,0}, matching what
  // pattern_stretches returns for empty text.
  if (!pattern) return std::vector<Stretch>{{{0, text.size()}, false}};
  return pattern_stretches(*pattern, text);
}

}  // namespace kivo::detect
