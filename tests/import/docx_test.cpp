/*
 * Tests the docx and pptx converters and the plain docx reader on committed fixtures. convert_docx
 * and convert_pptx produce Markdown in which every block ends with a blank line: headings come
 * from styles or outline levels, bullets from the list style, bold labels and tables stay.
 * read_docx_text is a plain reader that keeps text line by line and accepts XML the converter
 * rejects. Every reader reports an archive without its main part as a two-entry error chain.
 */
#include "import/docx.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "import/docx_text.hpp"
#include "import/pptx.hpp"

namespace kivo::import {
namespace {

const std::filesystem::path kFixtures =
    std::filesystem::path(KIVO_SOURCE_DIR) / "tests/fixtures/documents";

// The raw converter output keeps tabs and escapes "*" as "\*"; normalization happens only later,
// in document_text.
TEST(ConvertDocxTest, StylesTablesAndBoldAsTheLabelledValueFinderReadsThem) {
  struct Case {
    std::string file, want;
  };
  const Case cases[] = {
      // Bullets come from the "List Bullet" style; a break in a cell is a space.
      {"labelled.docx",
       "# Customer record\n\n**Name:** Anna Berg\n\n- Phone: 0171 2345678\n\n- City: Hamburg\n\n"
       "First line\nsecond\tline\tafter tab\n\n"
       "Stars \\*stay\\* and C:\\Users keeps its backslash\n\n"
       "| Field | Value |\n| --- | --- |\n| **Contact:** | Tamsin van Rell |\n\n"
       "The end of the record.\n\n"},
      // Style ids that are not English: a heading by its name "heading 2", one
      // by its outline level, one inheriting that level through basedOn.
      {"localised.docx",
       "## Kapitel eins\n\n# Abschnitt zwei\n\n# Abschnitt drei\n\n"
       "Gew\xc3\xb6hnlicher Text ohne jede \xc3\x9c"
       "berschrift.\n\n"},
      // No styles, numbering or relationships; numbering on the paragraph.
      {"bare.docx", "- Listed item without any numbering part\n\nPlain paragraph\n\n"},
  };
  for (const Case& c : cases) {
    auto text = convert_docx(kFixtures / c.file);
    ASSERT_TRUE(text.has_value()) << c.file << ": " << text.error().joined();
    EXPECT_EQ(*text, c.want) << c.file;
  }
}

// The converter's error names the part and the line; read_docx_text passes the undeclared
// reference through as literal text, and each paragraph ends in one newline.
TEST(ConvertDocxTest, AnUndeclaredEntityFailsTheConverterButNotTheReader) {
  auto converted = convert_docx(kFixtures / "entity.docx");
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().message(), "word/document.xml: line 2: Entity 'foo' not defined");
  EXPECT_EQ(read_docx_text(kFixtures / "entity.docx").value(),
            "Rechnung fuer Herrn Lindqvist &foo; und Partner\nZweite Zeile mit genug Buchstaben\n");
}

TEST(ConvertDocxTest, AnArchiveWithoutTheDocumentPartIsNoWordDocument) {
  const auto path = kFixtures / "workbook.docx";
  // Both docx readers are called through function pointers, so one expected chain covers both: the
  // path with its reason, then the archive library's message.
  for (auto read : {&convert_docx, &read_docx_text}) {
    auto text = read(path);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().chain(),
              (std::vector<std::string>{path.string() + ": not a Word document",
                                        "specified file not found in archive"}));
  }
}

TEST(ConvertPptxTest, SlidesInThePresentationsOrderWithTitlesGroupsAndTables) {
  std::string want =
      "# Quarterly review\n\n- **Owner:** Mira Halvorsk\n\nfirst\nsecond\n\n1 is the page\n\n"
      "Grouped text inside\n\n| Name: | Anna Berg |\n| --- | --- |\n\n";
  // Slides 3 to 11 each add one line in numeric order, so slides 10 and 11 must come after slide
  // 9.
  for (int n = 3; n <= 11; ++n) want += "Slide number " + std::to_string(n) + " speaks\n\n";
  EXPECT_EQ(convert_pptx(kFixtures / "deck.pptx").value(), want);
}

// A docx fixture has no presentation part, so the pptx converter fails with its own reason first
// in the chain.
TEST(ConvertPptxTest, AnArchiveWithoutAPresentationFails) {
  const auto path = kFixtures / "workbook.docx";
  auto text = convert_pptx(path);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().chain(),
            (std::vector<std::string>{path.string() + ": not a PowerPoint presentation",
                                      "specified file not found in archive"}));
}

}  // namespace
}  // namespace kivo::import
