// Every boundary here ("more than 0.15 of the height") is meant in plain
// float arithmetic: this file is compiled without contraction into fused
// multiply-adds, which would round a product and a sum once and move the
// boundaries (see CMakeLists.txt).
#include "import/pdf_layout.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string_view>

#include "base/unicode.hpp"

namespace kivo::import {

namespace {

bool is_space(char32_t cp) {
  return unicode::is_white_space(cp);
}

// Clamped to at least 1, so every threshold scaled by height stays positive for a flat or inverted
// box; top 10 with bottom 10 gives 1, not 0.
float height(float top, float bottom) {
  return std::fmax(top - bottom, 1.0f);
}
float height(const PdfLine& line) {
  return height(line.top, line.bottom);
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

constexpr std::string_view kSoftHyphen = "\u00AD";

// The line's text ends with a hyphen that joins it to the next line without
// a space.
bool ends_with_hyphen(std::string_view text) {
  return ends_with(text, "-") || ends_with(text, "\x02") || ends_with(text, "\u2010") ||
         ends_with(text, "\u2011");
}

}  // namespace

void push_line(std::vector<PdfChar>& chars, std::vector<PdfLine>& lines) {
  // first and last bound the text that is copied, trimmed of leading and trailing white space; the
  // box loops still scan every character but skip white space.
  size_t first = 0, last = chars.size();
  while (first < last && is_space(chars[first].cp)) ++first;
  while (last > first && is_space(chars[last - 1].cp)) --last;

  bool boxed = false;
  PdfLine line;
  for (const PdfChar& c : chars) {
    if (!c.has_box || is_space(c.cp)) continue;
    if (!boxed) {
      line.left = c.left;
      line.right = c.right;
      line.top = c.top;
      line.bottom = c.bottom;
      boxed = true;
    } else {
      line.left = std::fmin(line.left, c.left);
      line.right = std::fmax(line.right, c.right);
      line.top = std::fmax(line.top, c.top);
      line.bottom = std::fmin(line.bottom, c.bottom);
    }
  }
  // A line with no boxed character is dropped, because the paragraph logic needs its extent.
  if (first < last && boxed) {
    for (size_t i = first; i < last; ++i) utf8::append(line.text, chars[i].cp);
    bool in_word = false, found = false;
    float lo = 0, hi = 0;
    // Measures the first word that has boxed characters: unboxed characters never start a word,
    // and the scan stops at the first white space after one. For "  ab cd" the width is b.right -
    // a.left.
    for (const PdfChar& c : chars) {
      if (is_space(c.cp)) {
        if (in_word) break;
        continue;
      }
      if (!c.has_box) continue;
      if (!in_word) {
        lo = c.left;
        hi = c.right;
      } else {
        lo = std::fmin(lo, c.left);
        hi = std::fmax(hi, c.right);
      }
      in_word = found = true;
    }
    line.first_word_width = found ? hi - lo : 0.0f;
    lines.push_back(std::move(line));
  }
  chars.clear();
}

void PageLines::add(uint32_t code, bool generated, std::optional<CharBox> box) {
  bool high = code >= 0xD800 && code <= 0xDBFF;
  bool low = code >= 0xDC00 && code <= 0xDFFF;
  if (low && pending_) {
    Pending first = *pending_;
    pending_.reset();
    // High 0xD83D with low 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    char32_t cp = 0x10000 + ((first.high - 0xD800) << 10) + (code - 0xDC00);
    // The first half's generated flag is used, together with its box, or the low half's box when
    // the first has none.
    add_char(cp, first.generated, first.box ? first.box : box);
    return;
  }
  pending_.reset();  // a high half not followed by its low half is dropped
  if (high) {
    pending_ = Pending{code, generated, box};
    return;
  }
  if (low || code > 0x10FFFF) return;
  add_char(static_cast<char32_t>(code), generated, box);
}

void PageLines::add_char(char32_t cp, bool generated, std::optional<CharBox> box) {
  // Lines come from geometry alone, so the engine's own line feeds and carriage returns are
  // ignored.
  if (cp == U'\n' || cp == U'\r') return;
  PdfChar c{.cp = cp};
  if (!generated && box) {
    c.has_box = true;
    c.bottom = std::fmin(box->bottom, box->top);
    c.top = std::fmax(box->bottom, box->top);
    c.left = std::fmin(box->left, box->right);
    c.right = std::fmax(box->left, box->right);
  }
  if (c.has_box && previous_) {
    const PdfChar& p = *previous_;
    float h = height(p.top, p.bottom);
    // A new line starts when the character lies more than two heights left of the previous one, or
    // when the baseline moves by more than half a height. With h 10, moving from left 300 to left
    // 50 breaks, since 280 > 50.
    if (p.left - 2.0f * h > c.left || std::fabs(c.bottom - p.bottom) > 0.5f * h) {
      push_line(chars_, lines_);
    } else if (c.left - p.right > 0.15f * h && !chars_.empty() && !is_space(chars_.back().cp)) {
      chars_.push_back(PdfChar{.cp = U' '});
    }
  }
  bool space = is_space(cp);
  // White space is kept only directly after a non-space character, which collapses runs of it and
  // drops any at the start.
  if (!space || (!chars_.empty() && !is_space(chars_.back().cp))) chars_.push_back(c);
  if (c.has_box && !space) previous_ = c;
}

std::vector<PdfLine> PageLines::finish() {
  // An unpaired high surrogate left at the end of the page is discarded.
  pending_.reset();
  push_line(chars_, lines_);
  previous_.reset();
  return std::move(lines_);
}

PageLayout page_layout(const std::vector<PdfLine>& lines) {
  PageLayout layout;
  const size_t n = lines.size();
  if (n == 0) return layout;
  float page_right = lines[0].right;
  for (const PdfLine& l : lines) page_right = std::fmax(page_right, l.right);

  layout.limit.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const PdfLine& line = lines[i];
    // Lines whose left edges lie within 6 units of this line's count as its column, this line
    // included, and column_right is their widest right edge.
    size_t in_column = 0;
    float column_right = -FLT_MAX;
    float neighbour = FLT_MAX;
    for (const PdfLine& k : lines) {
      if (std::fabs(k.left - line.left) <= 6.0f) {
        ++in_column;
        column_right = in_column == 1 ? k.right : std::fmax(column_right, k.right);
      }
      // The nearest left edge of a line that starts more than 1 unit to the right and overlaps
      // this line vertically, i.e. a block beside it.
      if (k.left > line.right + 1.0f && k.bottom < line.top && k.top > line.bottom) {
        neighbour = std::fmin(neighbour, k.left);
      }
    }
    // Fewer than 3 aligned lines are not trusted as a column, so the page's rightmost line end is
    // used instead.
    if (in_column < 3) column_right = page_right;
    // With column_right 500, neighbour 320 and h 12, the limit is min(500, 314) = 314.
    layout.limit[i] = std::fmin(column_right, neighbour - 0.5f * height(line));
  }

  std::vector<float> gaps;
  for (size_t i = 1; i < n; ++i) {
    if (std::fabs(lines[i].left - lines[i - 1].left) > 6.0f) continue;
    float gap = lines[i - 1].bottom - lines[i].top;
    if (-2.0f < gap && gap < 50.0f) gaps.push_back(gap);
  }
  if (!gaps.empty()) {
    std::sort(gaps.begin(), gaps.end());
    // The gap at index size/4 after sorting; with 7 gaps that is index 1, the second smallest.
    layout.gap_quartile = gaps[gaps.size() / 4];
  }
  return layout;
}

std::string page_text(const std::vector<PdfLine>& lines, const PageLayout& layout) {
  std::string text;
  std::optional<float> first_top;
  float right_edge = -FLT_MAX;
  for (size_t i = 0; i < lines.size(); ++i) {
    const PdfLine& c = lines[i];
    if (!first_top) first_top = c.top;
    for (char ch : c.text) text += ch == '\x02' ? '-' : ch;
    if (i + 1 == lines.size()) break;

    const PdfLine& m = lines[i + 1];
    float h = height(c);
    right_edge = std::fmax(right_edge, c.right);
    // The next line continues the paragraph when it is aligned (or indented by at most 3 heights),
    // lies below this one, and its gap is at most the quartile plus 0.3 h. Its first word must
    // also not have fitted before the limit: with limit 500, right 430 and a first word of 80 and
    // h 12, 80 + 3.6 > 70.
    bool continues =
        (std::fabs(m.left - c.left) <= 6.0f || (m.left > c.left && m.left - c.left <= 3.0f * h)) &&
        m.top <= c.bottom + 0.5f * h && layout.gap_quartile + 0.3f * h >= c.bottom - m.top &&
        m.first_word_width + 0.3f * h > layout.limit[i] - c.right;
    if (continues) {
      if (ends_with(c.text, kSoftHyphen)) {
        text.resize(text.size() - kSoftHyphen.size());
      } else if (!ends_with_hyphen(c.text)) {
        text += ' ';
      }
    } else if (std::fabs(m.top - *first_top) <= 0.3f * h && m.left > right_edge) {
      text += ' ';
    } else {
      text += '\n';
      first_top.reset();
      right_edge = -FLT_MAX;
    }
  }
  return text;
}

void PdfTextJoiner::add_page(const std::vector<PdfLine>& lines) {
  ++pages_;
  // An empty page leaves tail_ unchanged, so a paragraph can run on across it.
  if (lines.empty()) return;
  PageLayout layout = page_layout(lines);
  std::string page = page_text(lines, layout);
  if (text_.empty()) {
    text_ = std::move(page);
  } else {
    const PdfLine& first = lines.front();
    // The same fit test as page_text, but with no vertical check, since the two lines are on
    // different pages.
    if (tail_ && std::fabs(first.left - tail_->left) <= 6.0f &&
        first.first_word_width + 0.3f * tail_->height > tail_->limit - tail_->right) {
      if (tail_->ends_with_hyphen) {
        if (ends_with(text_, kSoftHyphen)) text_.resize(text_.size() - kSoftHyphen.size());
      } else {
        text_ += ' ';
      }
    } else {
      text_ += "\n\n";
    }
    text_ += page;
  }
  const PdfLine& last = lines.back();
  // Remembers this page's last line for the next page's run-on test.
  tail_ =
      PageTail{.ends_with_hyphen = ends_with_hyphen(last.text) || ends_with(last.text, kSoftHyphen),
               .left = last.left,
               .right = last.right,
               .height = height(last),
               .limit = layout.limit.back()};
}

}  // namespace kivo::import
