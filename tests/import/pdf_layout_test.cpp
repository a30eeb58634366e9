/*
 * Tests the PDF layout steps in the order they run. PageLines takes one add call per engine
 * character and groups the characters into lines with boxes and text. page_layout measures a
 * page's lines into per-line right limits and a typical gap between lines, and page_text joins the
 * lines into paragraphs using that layout. PdfTextJoiner chains pages and decides whether a
 * paragraph runs on across a page break. The helpers build glyph runs and lines from coordinates,
 * so each threshold can be hit exactly on its edge and just past it.
 */
#include "import/pdf_layout.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

namespace kivo::import {
namespace {

// One character as the engine reports it.
struct Glyph {
  // This is the engine's code unit, so the cases can feed surrogate halves and values past
  // U+10FFFF.
  uint32_t code;
  // Set for characters the engine adds itself; such a glyph never counts as boxed, even when it
  // carries a box.
  bool generated = false;
  // Absent for a character the engine gives no box; such a character still joins the line it falls
  // in.
  std::optional<CharBox> box;
};

// Characters of `text` on one baseline, each `advance` wide and `size` high,
// the first starting at `x`; every character has a box, spaces included.
std::vector<Glyph> run(std::u32string_view text, float x, float bottom, float size = 10,
                       float advance = 5) {
  std::vector<Glyph> out;
  for (char32_t cp : text) {
    // CharBox is given as left, top, right and bottom, with top above bottom: at size 10 and
    // bottom 0 the box spans y from 0 to 10.
    out.push_back({cp, false, CharBox{x, bottom + size, x + advance, bottom}});
    x += advance;
  }
  return out;
}

// Concatenates glyph vectors so that a case reads as a sequence of pieces.
std::vector<Glyph> operator+(std::vector<Glyph> a, const std::vector<Glyph>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<PdfLine> lines_of(const std::vector<Glyph>& glyphs) {
  PageLines page;
  // Each glyph goes through add in order, and finish closes the last open line and returns all the
  // lines.
  for (const Glyph& g : glyphs) page.add(g.code, g.generated, g.box);
  return page.finish();
}

std::string texts(const std::vector<PdfLine>& lines) {
  std::string out;
  // Lines are joined with '|', so a split line shows in the expected string.
  for (const PdfLine& l : lines) out += (out.empty() ? "" : "|") + l.text;
  return out;
}

// These stand for characters the engine inserts: they are generated and have no box.
const Glyph kGeneratedSpace{U' ', true, std::nullopt};
const Glyph kGeneratedBreak{U'\n', true, std::nullopt};

TEST(PdfLayoutTest, CharactersIntoLines) {
  // Each threshold gets one case exactly on it and one just past it. "ab" ends at x 10, so "cd" at
  // 11.6 leaves a gap of 1.6 > 1.5 and gets a space, while 11.5 leaves exactly 1.5 and gets none.
  // The step back is measured from the last character's left edge: "e" starts at 45, so "fg" at 25
  // steps back exactly 20 and joins the line, while 24.99 steps back 20.01 and starts a new one.
  struct Case {
    const char* name;
    std::vector<Glyph> glyphs;
    std::string want;
  };
  // Height 10 throughout: h = 10, so the space gap is 1.5, the baseline
  // tolerance 5 and the step back to a new line 20.
  const Case cases[] = {
      {"gap above 0.15 h is a space", run(U"ab", 0, 0) + run(U"cd", 11.6f, 0), "ab cd"},
      {"gap of exactly 0.15 h is none", run(U"ab", 0, 0) + run(U"cd", 11.5f, 0), "abcd"},
      {"overlap is none", run(U"ab", 0, 0) + run(U"cd", 9, 0), "abcd"},
      {"drawn space is kept once", run(U"ab cd", 0, 0), "ab cd"},
      {"drawn space with a gap adds no second space", run(U"ab ", 0, 0) + run(U"cd", 30, 0),
       "ab cd"},
      {"baseline more than half a height away", run(U"ab", 0, 0) + run(U"cd", 10, -5.01f), "ab|cd"},
      {"baseline exactly half a height away", run(U"ab", 0, 0) + run(U"cd", 10, -5), "abcd"},
      {"more than twice the height to the left", run(U"abcde", 25, 0) + run(U"fg", 24.99f, 0),
       "abcde|fg"},
      {"exactly twice the height to the left", run(U"abcde", 25, 0) + run(U"fg", 25, 0), "abcdefg"},
      {"engine line breaks never appear",
       run(U"ab", 0, 0) + std::vector{Glyph{U'\r'}, Glyph{U'\n'}, kGeneratedBreak} +
           run(U"cd", 10, 0),
       "abcd"},
      {"added space between words stays once",
       run(U"ab", 0, 0) + std::vector{kGeneratedSpace, kGeneratedSpace} + run(U"cd", 10, 0),
       "ab cd"},
      {"added space at the start of a line is dropped",
       std::vector{kGeneratedSpace} + run(U"ab", 0, 20) + std::vector{kGeneratedSpace} +
           run(U"cd", 0, 0),
       "ab|cd"},
      {"white space alone is no line", run(U"ab", 0, 20) + run(U"   ", 0, 0), "ab"},
      {"characters without boxes are no line", std::vector{Glyph{U'x'}, Glyph{U'y'}}, ""},
      {"unboxed characters join the line they fall in",
       run(U"ab", 0, 0) + std::vector{Glyph{U'x'}} + run(U"cd", 10, 0), "abxcd"},
      {"added characters have no box even when the engine gives one",
       std::vector{Glyph{U'x', true, CharBox{0, 10, 5, 0}}}, ""},
      {"a reversed box is ordered",
       std::vector{Glyph{U'a', false, CharBox{5, 0, 0, 10}}} + run(U"b", 5, 0), "ab"},
      {"other white space counts as space", run(U"ab\u00A0\u3000cd", 0, 0), "ab\u00A0cd"},
      {"a pair of surrogate halves is one character",
       run(U"a", 0, 0) + std::vector{Glyph{0xD835, false, CharBox{5, 10, 10, 0}}, Glyph{0xDC00}} +
           run(U"b", 10, 0),
       "a\U0001D400b"},
      {"the box may sit on the low half",
       run(U"a", 0, 0) + std::vector{Glyph{0xD835}, Glyph{0xDC00, false, CharBox{5, 10, 10, 0}}} +
           run(U"b", 10, 0),
       "a\U0001D400b"},
      {"lone surrogates and codes past U+10FFFF are dropped",
       run(U"a", 0, 0) + std::vector{Glyph{0xD835}} + run(U"b", 5, 0) +
           std::vector{Glyph{0xDC00}, Glyph{0x110000}} + run(U"c", 10, 0),
       "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(lines_of(c.glyphs)), c.want) << c.name;
}

TEST(PdfLayoutTest, LineExtentAndFirstWord) {
  // "ab" from 100 to 110 (bottom 0, top 10), a space, "cde" higher up.
  auto lines = lines_of(run(U"ab ", 100, 0) + run(U"cde", 115, 1, 12));
  ASSERT_EQ(lines.size(), 1u);
  // "ab " spans 100 to 115, and "cde" at size 12 from bottom 1 spans 115 to 130 with top 13. The
  // line's extent is the union of the boxes, and its first word "ab" is 110 - 100 = 10 wide.
  EXPECT_EQ(lines[0].text, "ab cde");
  EXPECT_EQ(lines[0].left, 100);
  EXPECT_EQ(lines[0].right, 130);
  EXPECT_EQ(lines[0].bottom, 0);
  EXPECT_EQ(lines[0].top, 13);
  EXPECT_EQ(lines[0].first_word_width, 10);

  // The first characters have no box: the first word is the first run of
  // characters that holds a boxed one, measured over its boxed characters.
  auto unboxed = lines_of(std::vector{Glyph{U'x'}, Glyph{U'y'}, Glyph{U' '}} + run(U"ab", 100, 0) +
                          std::vector{Glyph{U'z'}} + run(U" cd", 110, 0));
  ASSERT_EQ(unboxed.size(), 1u);
  // The unboxed x, y and z stay in the text. "xy" holds no boxed character, so the first word is
  // "abz", whose boxed characters span 100 to 110.
  EXPECT_EQ(unboxed[0].text, "xy abz cd");
  EXPECT_EQ(unboxed[0].first_word_width, 10);
}

TEST(PdfLayoutTest, PushLineAlwaysEmptiesTheCharacters) {
  std::vector<PdfLine> lines;
  std::vector<PdfChar> blank{
      {.cp = U' ', .has_box = true, .bottom = 0, .left = 0, .top = 10, .right = 5}};
  // push_line clears its input whether or not a line comes out: a lone space yields no line.
  push_line(blank, lines);
  EXPECT_TRUE(blank.empty());
  EXPECT_TRUE(lines.empty());
  std::vector<PdfChar> word{
      {.cp = U'a', .has_box = true, .bottom = 0, .left = 0, .top = 10, .right = 5}};
  push_line(word, lines);
  EXPECT_TRUE(word.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "a");
}

PdfLine line(std::string text, float left, float right, float top, float first_word = 20,
             float height = 10) {
  // The aggregate order is text, left, right, top, bottom and first word width, with bottom being
  // top less the height.
  return {std::move(text), left, right, top, top - height, first_word};
}

// Lines 2 points apart at the same left edge, the first at the top.
std::vector<PdfLine> column(std::vector<std::pair<std::string, float>> texts_and_rights,
                            float first_word = 20, float left = 72, float top = 700) {
  std::vector<PdfLine> out;
  for (auto& [text, right] : texts_and_rights) {
    out.push_back(line(text, left, right, top, first_word));
    top -= 12;
  }
  return out;
}

std::string page_of(const std::vector<PdfLine>& lines) {
  // The layout's per-line values are indexed like the lines, so both calls take the same vector.
  return page_text(lines, page_layout(lines));
}

TEST(PdfLayoutTest, LinesIntoParagraphs) {
  struct Case {
    const char* name;
    std::vector<PdfLine> lines;
    std::string want;
  };
  // In a column, 300 is the right limit, so a line ending there wraps and one ending at 150 ends
  // its paragraph. Tops 700, 688, 676 and 660 give gaps of 2, 2 and 6, and the 6 breaks. An indent
  // of 102 - 72 = 30 is exactly three heights and continues, while 30.5 does not. A block 3 lower
  // is 0.3 h and joins the row, while 3.1 lower does not.
  const Case cases[] = {
      {"wrapped lines join with a space", column({{"one", 300}, {"two", 300}, {"three", 150}}),
       "one two three"},
      {"a hyphen joins with nothing and stays",
       column({{"exam-", 300}, {"ple", 300}, {"end", 150}}), "exam-ple end"},
      {"other hyphens stay", column({{"a\u2010", 300}, {"b\u2011", 300}, {"c", 150}}),
       "a\u2010b\u2011c"},
      {"a soft hyphen is removed", column({{"exam\u00AD", 300}, {"ple", 300}, {"x", 150}}),
       "example x"},
      {"a hyphen written as 0x02 becomes '-'",
       column({{"exam\x02", 300}, {"ple", 300}, {"x", 150}}), "exam-ple x"},
      {"a short last line ends the paragraph", column({{"one", 300}, {"two", 150}, {"three", 300}}),
       "one two\nthree"},
      // Room at the end of "one": 300 - 250 = 50; the next word is 47 + 0.3 h = 50.
      {"a first word that fits exactly was not wrapped",
       column({{"one", 250}, {"two", 300}, {"x", 300}}, 47), "one\ntwo x"},
      {"a first word just too wide was wrapped",
       column({{"one", 250}, {"two", 300}, {"x", 300}}, 47.5f), "one two x"},
      {"a wider gap than the usual one ends the paragraph",
       {line("a", 72, 300, 700), line("b", 72, 300, 688), line("c", 72, 300, 676),
        line("d", 72, 300, 660)},
       "a b c\nd"},
      {"an indented next line within three heights continues",
       {line("a", 72, 300, 700), line("b", 102, 300, 688), line("c", 72, 300, 676)},
       "a b\nc"},
      {"an indent of more than three heights does not",
       {line("a", 72, 300, 700), line("b", 102.5f, 300, 688), line("c", 72, 300, 676)},
       "a\nb\nc"},
      {"a line above the last one does not continue it",
       {line("a", 72, 300, 700), line("b", 72, 300, 710)},
       "a\nb"},
      {"blocks side by side on one row",
       {line("left", 72, 200, 700), line("right", 300, 400, 700), line("next", 72, 150, 688)},
       "left right\nnext"},
      {"a block to the right a little lower still joins the row",
       {line("left", 72, 200, 700), line("right", 300, 400, 697)},
       "left right"},
      {"a block to the right more than 0.3 h lower does not",
       {line("left", 72, 200, 700), line("right", 300, 400, 696.9f)},
       "left\nright"},
  };
  for (const Case& c : cases) EXPECT_EQ(page_of(c.lines), c.want) << c.name;
}

TEST(PdfLayoutTest, PageLayoutLimits) {
  // Two lines at one left edge take the page's right edge; three or more
  // their own column's. A block to the right caps a line at its left edge
  // less half the line's height.
  std::vector<PdfLine> two = {line("a", 72, 200, 700), line("b", 72, 250, 688),
                              line("c", 300, 500, 600)};
  // "c" ending at 500 sets the page's right edge, which both lines at left 72 take because there
  // are only two of them.
  EXPECT_EQ(page_layout(two).limit, (std::vector<float>{500, 500, 500}));

  std::vector<PdfLine> three = {line("a", 72, 200, 700), line("b", 76, 250, 688),
                                line("c", 78, 220, 676), line("d", 300, 500, 600)};
  // Lefts 72, 76 and 78 count as one column here, so each of its lines gets the column's widest
  // right, 250.
  EXPECT_EQ(page_layout(three).limit, (std::vector<float>{250, 250, 250, 500}));

  std::vector<PdfLine> beside = {line("a", 72, 200, 700), line("b", 300, 400, 695),
                                 line("c", 201, 260, 600)};
  auto layout = page_layout(beside);
  // b's left edge 300, less half of a's height of 10, gives 295.
  EXPECT_EQ(layout.limit[0], 295);  // b overlaps a vertically
  EXPECT_EQ(layout.limit[1], 400);  // nothing to its right
  EXPECT_EQ(layout.limit[2], 400);  // b lies above c
}

TEST(PdfLayoutTest, GapQuartile) {
  struct Case {
    const char* name;
    std::vector<float> tops;  // lines 10 high at left 72
    float want;
  };
  // Gaps run from one line's bottom to the next line's top. Tops 700 and 685 give 690 - 685 = 5.
  // Tops 700, 682, 668 and 650 give gaps 8, 4 and 8; sorted, index 3 / 4 = 0 picks 4. Six tops
  // give gaps 1 through 5, and index 5 / 4 = 1 picks 2. The last case gives gaps -2, 50, -1 and
  // 49. With -2 and 50 left out, index 2 / 4 = 0 picks -1.
  const Case cases[] = {
      {"no lines", {}, 0},
      {"one line", {700}, 0},
      {"one gap", {700, 685}, 5},
      {"lower quartile of three is the smallest", {700, 682, 668, 650}, 4},
      {"index count / 4", {700, 689, 677, 664, 650, 635}, 2},
      {"gaps of -2 or 50 and beyond are left out", {700, 692, 632, 623, 564}, -1},
  };
  for (const Case& c : cases) {
    std::vector<PdfLine> lines;
    for (float top : c.tops) lines.push_back(line("x", 72, 100, top));
    EXPECT_EQ(page_layout(lines).gap_quartile, c.want) << c.name;
  }
  // Gaps between lines of different columns do not count.
  std::vector<PdfLine> apart = {line("a", 72, 100, 700), line("b", 300, 400, 685)};
  // b's left at 300 puts it in another column, so the gap of 5 is not counted and the quartile
  // stays 0.
  EXPECT_EQ(page_layout(apart).gap_quartile, 0);
}

TEST(PdfLayoutTest, PagesJoin) {
  const auto full = column({{"one", 300}, {"two", 300}, {"runs", 300}});
  const auto hyphen = column({{"one", 300}, {"two", 300}, {"hy-", 300}});
  const auto soft = column({{"one", 300}, {"two", 300}, {"soft\u00AD", 300}});
  const auto short_end = column({{"one", 300}, {"two", 300}, {"end", 150}});
  const auto next = column({{"on", 150}});
  // The same line with its left edge at 78.5, which the joiner treats as a different edge from 72.
  const auto next_elsewhere = column({{"on", 150}}, 20, 78.5f);
  const std::vector<PdfLine> empty;
  struct Case {
    const char* name;
    std::vector<std::vector<PdfLine>> pages;
    std::string want;
    int64_t pages_read;
  };
  // pages_read counts every page added, empty ones included. An empty page is skipped when
  // deciding whether the text runs on, so the pages on either side of it decide.
  const Case cases[] = {
      {"a paragraph runs on", {full, next}, "one two runs on", 2},
      {"after a hyphen nothing is put between", {hyphen, next}, "one two hy-on", 2},
      {"a soft hyphen is removed", {soft, next}, "one two softon", 2},
      {"a short last line is a page break", {short_end, next}, "one two end\n\non", 2},
      {"another left edge is a page break", {full, next_elsewhere}, "one two runs\n\non", 2},
      {"an empty page counts and is passed over", {full, empty, next}, "one two runs on", 3},
      {"empty pages at the start", {empty, empty, next}, "on", 3},
      {"no text at all", {empty}, "", 1},
  };
  for (const Case& c : cases) {
    PdfTextJoiner joiner;
    for (const auto& page : c.pages) joiner.add_page(page);
    EXPECT_EQ(joiner.text(), c.want) << c.name;
    EXPECT_EQ(joiner.pages(), c.pages_read) << c.name;
  }
}

TEST(PdfLayoutTest, NaNCoordinatesCompareFalse) {
  // A NaN box never splits a line nor opens a gap; min and max pass it over.
  const float nan = std::nanf("");
  // The NaN box leaves the extent to the boxed characters: left 0 from "a" and right 15 from "d",
  // which spans 10 to 15.
  auto lines =
      lines_of(run(U"ab", 0, 0) + std::vector{Glyph{U'c', false, CharBox{nan, nan, nan, nan}}} +
               run(U"d", 10, 0));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "abcd");
  EXPECT_EQ(lines[0].left, 0);
  EXPECT_EQ(lines[0].right, 15);
}

}  // namespace
}  // namespace kivo::import
