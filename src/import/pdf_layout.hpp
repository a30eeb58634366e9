// The text of PDF pages rebuilt from the engine's characters and their boxes:
// characters into lines by their position, lines into paragraphs by the
// page's geometry (column edge, blocks to the right, the usual line gap), and
// pages joined where a paragraph runs on. Pure arithmetic on 32-bit floats in
// the engine's page space (y grows upwards); a comparison with a NaN is false
// and a minimum or maximum with one NaN gives the other operand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::import {

// A character's box as the engine reports it (not necessarily ordered).
struct CharBox {
  float left = 0, top = 0, right = 0, bottom = 0;
};

// One character of the line being built; the box is ordered (bottom <= top,
// left <= right) and meaningful only with `has_box`.
struct PdfChar {
  char32_t cp = 0;
  bool has_box = false;
  float bottom = 0, left = 0, top = 0, right = 0;
};

// One closed line: its text trimmed of white space (never empty) and the
// extent of its boxed non-white-space characters.
struct PdfLine {
  std::string text;
  float left = 0, right = 0, top = 0, bottom = 0;
  float first_word_width = 0;  // the first word that has boxed characters; 0 when none
};

// Closes the line in `chars` into `lines` (at most one line is added) and
// always leaves `chars` empty. A line of white space alone, or without any
// boxed character, adds nothing.
void push_line(std::vector<PdfChar>& chars, std::vector<PdfLine>& lines);

// Reads one page's characters, in the engine's order, into lines.
class PageLines {
 public:
  // `code` is the engine's code unit: line breaks are dropped, and a
  // surrogate pair (which the engine gives as two codes) becomes one
  // character carrying the box of its first half that has one; a lone
  // surrogate or a code past U+10FFFF is dropped. `generated` marks a
  // character the engine added; it never has a box.
  void add(uint32_t code, bool generated, std::optional<CharBox> box);
  // The page's lines, the one still open included.
  std::vector<PdfLine> finish();

 private:
  struct Pending {
    uint32_t high;
    bool generated;
    std::optional<CharBox> box;
  };
  void add_char(char32_t cp, bool generated, std::optional<CharBox> box);

  std::vector<PdfChar> chars_;
  std::vector<PdfLine> lines_;
  std::optional<PdfChar> previous_;  // last boxed non-white-space character of the page
  std::optional<Pending> pending_;   // a high surrogate waiting for its low half
};

// How far to the right each line could have run, and the page's lower
// quartile of the gaps between lines of one column.
struct PageLayout {
  std::vector<float> limit;
  float gap_quartile = 0;
};
PageLayout page_layout(const std::vector<PdfLine>& lines);

// The page's lines joined: a space within a paragraph (nothing after a
// hyphen, a soft hyphen removed), a space between blocks side by side on one
// row, a line feed between paragraphs.
std::string page_text(const std::vector<PdfLine>& lines, const PageLayout& layout);

// The text of a document, one page after another: pages are separated by a
// blank line unless the last paragraph runs on into the next page's first
// line. A page without lines adds nothing but counts.
class PdfTextJoiner {
 public:
  void add_page(const std::vector<PdfLine>& lines);
  const std::string& text() const { return text_; }
  std::string take_text() { return std::move(text_); }
  int64_t pages() const { return pages_; }

 private:
  struct PageTail {
    bool ends_with_hyphen;
    float left, right, height, limit;
  };
  std::string text_;
  int64_t pages_ = 0;
  std::optional<PageTail> tail_;
};

}  // namespace kivo::import
