/*
 * Checks unescape_markdown against a table of escape cases, then feeds MarkdownWriter one fixed
 * sequence of a heading, a bold list item and a table, once in marked mode and once in plain mode,
 * and compares what finish returns with the expected text.
 */
#include "import/markdown.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kivo::import {
namespace {

TEST(UnescapeMarkdownTest, DropsABackslashOnlyBeforeAsciiPunctuation) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"(\*)", "*"},
      {R"(\\*)", "*"},  // both dropped: each stands before punctuation
      {R"(\\a)", R"(\a)"},
      {R"(\a)", R"(\a)"},
      {R"(\ x)", R"(\ x)"},
      {R"(end\)", R"(end\)"},
      {R"(\!\/\:\@\[\`\{\~)", "!/:@[`{~"},
      {"\\\xc3\xa9", "\\\xc3\xa9"},  // before a non-ASCII letter it stays
      {R"(\1. \_x\_)", R"(\1. _x_)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(unescape_markdown(c.text), c.want) << c.text;
}

TEST(MarkdownWriterTest, PlainModeWritesNoMarks) {
  // Both modes get the same calls. Plain mode drops the heading level, the list mark, the bold
  // marks and the table pipes, and writes its cells joined by single spaces.
  for (bool plain : {false, true}) {
    MarkdownWriter out(plain);
    out.start_block(2);
    out.text("Title");
    out.start_block(0, true);
    out.text("Name:", true);
    out.text(" Anna");
    out.start_table();
    out.start_row();
    out.start_cell();
    // The newline inside this cell comes out as a space in both modes.
    out.text("a\nb");
    out.start_cell();
    // Two start_cell calls in a row leave an empty middle cell, which shows as a blank between
    // pipes in marked mode.
    out.start_cell();
    out.text("c");
    out.end_row();
    out.end_table();
    std::string want =
        plain ? "Title\n\nName: Anna\n\na b c\n\n"
              : "## Title\n\n- **Name:** Anna\n\n| a b |  | c |\n| --- | --- | --- |\n\n";
    // finish is called on an rvalue, so the writer is used up here.
    EXPECT_EQ(std::move(out).finish(), want) << plain;
  }
}

}  // namespace
}  // namespace kivo::import
