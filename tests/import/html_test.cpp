/*
 * Tests html_to_markdown and html_to_text, which turn HTML into blocks separated by blank lines.
 * Headings, bold, lists, tables and pre keep their Markdown form in the first and are dropped to
 * plain text in the second. Script and style content is dropped, while noscript and template
 * content is kept inline. The converters keep non-breaking spaces, which document_text later turns
 * into spaces.
 */
#include "import/html.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.hpp"

namespace kivo::import {
namespace {

const std::filesystem::path kFixtures =
    std::filesystem::path(KIVO_SOURCE_DIR) / "tests/fixtures/documents";

// page.html declares Latin-1 but is UTF-8, and holds a head, styles and scripts.
TEST(HtmlTest, PageToMarkdownAndToPlainText) {
  auto page = platform::read_file(kFixtures / "page.html");
  ASSERT_TRUE(page.has_value());
  const std::string nbsp = "\xc2\xa0";
  EXPECT_EQ(html_to_markdown(*page).value(),
            "# Gr\xc3\xbc\xc3\x9f"
            "e aus K\xc3\xb6ln\n\n"
            "**Name:**" +
                nbsp + "Anna" + nbsp +
                "Berg, Hamburg\n\n"
                "- Phone: 0171 2345678\n\n"
                "- Escaped \\*stars\\* lose the backslash\n\n"
                "| Field | Value |\n| --- | --- |\n| Contact: | Tamsin van Rell |\n\n"
                "Last paragraph across lines.\n\n");
  EXPECT_EQ(html_to_text(*page).value(),
            "Gr\xc3\xbc\xc3\x9f"
            "e aus K\xc3\xb6ln\n\n"
            "Name:" +
                nbsp + "Anna" + nbsp +
                "Berg, Hamburg\n\n"
                "Phone: 0171 2345678\n\n"
                "Escaped \\*stars\\* lose the backslash\n\n"
                "Field Value\nContact: Tamsin van Rell\n\n"
                "Last paragraph across lines.\n\n");
}

TEST(HtmlTest, Fragments) {
  struct Case {
    std::string html, want;
  };
  // Empty or blank input gives "" with no block ending. Items of an ordered list render as "- "
  // bullets, and an unclosed <li> ends at the next one. Inside <pre>, spaces and newlines are
  // kept.
  const Case cases[] = {
      {"", ""},
      {"   \n", ""},
      {"just text", "just text\n\n"},
      {"<p>a<br>b</p><pre>x  y\n  z</pre>", "a\nb\n\nx  y\n  z\n\n"},
      {"<h3>T</h3><ol><li>one<li>two</ol>", "### T\n\n- one\n\n- two\n\n"},
      {"<b>x <i>y</i></b> z", "**x y** z\n\n"},
      {"<p>a<noscript>n</noscript><template>t</template></p>", "ant\n\n"},
      {"<script>s</script><style>c</style>kept", "kept\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_markdown(c.html).value(), c.want) << c.html;
}

// No tree is built and nothing recurses: depth and the length of a text
// piece are not limited.
TEST(HtmlTest, DeepNestingAndLongTextAreReadWhole) {
  // 100000 nested div/b pairs and an 11,000,000-byte text piece. The nested text forms one plain
  // block, with no trace of the bold in html_to_text's output.
  std::string html = "<p>before</p>";
  for (int i = 0; i < 100000; ++i) html += "<div><b>";
  html += "deep";
  for (int i = 0; i < 100000; ++i) html += "</b></div>";
  html += "<p>" + std::string(11000000, 'x') + "</p><p>after</p>";
  auto text = html_to_text(html);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "before\n\ndeep\n\n" + std::string(11000000, 'x') + "\n\nafter\n\n");
}

}  // namespace
}  // namespace kivo::import
