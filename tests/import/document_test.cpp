/*
 * Tests document reading: document_kind picks a reader from a path's lower-cased extension,
 * normalize_text folds white space and blank lines, and document_text reads a file, converts it by
 * kind and returns its kind, normalized text and page count, or an error chain. A text file needs
 * at least twenty letters, or the no-text error is returned. The docx, pptx and HTML cases use
 * committed fixtures and show the converter's Markdown after normalization. Most errors begin with
 * the file's path, but a plain read error carries only the system's message.
 */
#include "import/document.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/capped.hpp"
#include "support/pdf_files.hpp"
#include "support/scratch.hpp"

namespace kivo::import {
namespace {

using testing::TempFolder;

// Suffix of the no-text error, after the file's path; cases compare whole messages, so its wording
// must match the reader's exactly.
const char kNoText[] =
    ": no text found \xe2\x80\x94 a scanned document needs text recognition, which is not "
    "supported yet";

// Only the pdf, docx, htm/html and pptx extensions pick their own reader; anything else falls back
// to "text". That includes no extension, a name that is only a dot and an extension (".pdf"), a
// trailing dot ("x."), and "dir.pdf/..", whose last component is "..".
TEST(DocumentKindTest, ByLowerCasedExtension) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"REPORT.PDF", "pdf"}, {"Notes.Docx", "docx"}, {"page.HTM", "html"}, {"a.html", "html"},
      {"s.pptx", "pptx"},    {"notes.md", "text"},   {"data.txt", "text"}, {"readme", "text"},
      {".pdf", "text"},      {"x.", "text"},         {"a.doc", "text"},    {"dir.pdf/..", "text"},
  };
  for (const Case& c : cases) EXPECT_EQ(document_kind(c.path), c.want) << c.path;
}

// The cases show the rules. CRLF and LF end lines, but a lone CR becomes a space. Lines holding
// only white space, including the non-breaking space, count as empty. Runs of empty lines become
// one blank line. Inner runs of spaces and tabs become one space. Leading and trailing white space
// is trimmed, so all-blank input gives "".
TEST(NormalizeTextTest, Lines) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"a\r\nb\r\n", "a\nb"},
      {"a\nb\n", "a\nb"},
      {"a\rb", "a b"},
      {"p1\n\n\n\np2", "p1\n\np2"},
      {"p1\n \t\n\xc2\xa0\np2", "p1\n\np2"},
      {"\n \n  a  \t b  \n\n \n", "a b"},
      {"x\xe2\x80\x83\xe2\x80\x83y", "x y"},       // EM SPACE is white space
      {"\xef\xbb\xbfhello", "\xef\xbb\xbfhello"},  // a BOM is not
      {"", ""},
      {" \n\t\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_text(c.text), c.want) << c.text;
}

// Each file is written to a temporary folder and read back; an empty want_text means the no-text
// error is expected instead of text.
TEST(DocumentTextTest, TextFiles) {
  TempFolder folder;
  struct Case {
    std::string name, content;
    std::string want_text;  // empty: the no-text error
  };
  // The threshold in numbers: letters19 holds 5+5+5+4 = 19 letters and is refused, letters20 holds
  // 20 and is kept. Digits, spaces and "!!!" do not count.
  const std::string letters19 = "abcde fghij 12345 klmno !!! pqrs";
  const std::string letters20 = "abcde fghij 12345 klmno !!! pqrst";
  // The Markdown case keeps its backslashes, trims the trailing double space before CRLF and folds
  // three newlines into one blank line. mixed20 counts 5+6+6+3 = 20 letters, while mixed19, with
  // "ab" for "abc", has 19. An invalid byte is replaced, not refused. The BOM stays in the text
  // and is not counted as white space.
  const Case cases[] = {
      {"a.md", "# Title\n\n\n\\*Not\\* escaped:  a\\_b  \r\nsecond line here\n",
       "# Title\n\n\\*Not\\* escaped: a\\_b\nsecond line here"},
      {"bom.txt", "\xef\xbb\xbf" + letters20, "\xef\xbb\xbf" + letters20},
      {"letters19.txt", letters19, ""},
      {"letters20.txt", letters20, letters20},
      // Letters of any script count; an ideograph is one letter.
      {"mixed20", "Ωμέγα Привет 日本語の文章 abc 42", "Ωμέγα Привет 日本語の文章 abc 42"},
      {"mixed19", "Ωμέγα Привет 日本語の文章 ab 42", ""},
      {"invalid.txt", "abcdefghij\xff klmnopqrst", "abcdefghij\xef\xbf\xbd klmnopqrst"},
      {"empty.txt", "", ""},
      {"blank.txt", " \n\t\n", ""},
  };
  for (const Case& c : cases) {
    const auto path = folder.path() / c.name;
    ASSERT_TRUE(platform::write_file(path, c.content));
    auto doc = document_text(path);
    // The joined error must be exactly the path followed by kNoText.
    if (c.want_text.empty()) {
      ASSERT_FALSE(doc) << c.name;
      EXPECT_EQ(doc.error().joined(), path.string() + kNoText);
      continue;
    }
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().describe();
    // Every text file reports kind "text" and one page, whatever its extension: .md, .txt or none.
    EXPECT_EQ(doc->kind, "text");
    EXPECT_EQ(doc->text, c.want_text) << c.name;
    EXPECT_EQ(doc->pages, 1);
  }
}

// A read failure is reported with the system's message alone; the path is not prepended here,
// unlike the no-text error.
TEST(DocumentTextTest, ReadErrorIsTheSystemsAlone) {
  auto doc = document_text("/nonexistent/notes.md");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().joined(), "No such file or directory");
}

// Pages are joined by one blank line, and the page count comes from the PDF itself.
TEST(DocumentTextTest, PdfTextAndPageCount) {
  // This process records no PDF reader: the in-process reader reads it.
  auto doc = document_text(kivo::testing::pdf_fixture("three-pages.pdf"));
  ASSERT_TRUE(doc) << doc.error().describe();
  EXPECT_EQ(doc->kind, "pdf");
  EXPECT_EQ(doc->text, "One page\n\nTwo page\n\nThree page");
  EXPECT_EQ(doc->pages, 3);
}

// Resolved from the KIVO_SOURCE_DIR macro, so fixtures are read from the source tree wherever the
// tests run.
const std::filesystem::path kFixtures =
    std::filesystem::path(KIVO_SOURCE_DIR) / "tests/fixtures/documents";

// Word, PowerPoint and HTML text loses Markdown's backslash before
// punctuation; a text file keeps it (see TextFiles).
TEST(DocumentTextTest, OfficeAndHtmlDocuments) {
  struct Case {
    std::string file, kind, want;
  };
  // Compared with convert_docx's raw output in docx_test, normalization turns the tabs in
  // "second\tline\tafter tab" into spaces, and the Markdown escapes in "\*stay\*" are gone. The
  // entity.docx text arrives through the plain reader, with "&foo;" left as literal text.
  const Case cases[] = {
      {"labelled.docx", "docx",
       "# Customer record\n\n**Name:** Anna Berg\n\n- Phone: 0171 2345678\n\n- City: Hamburg\n\n"
       "First line\nsecond line after tab\n\nStars *stay* and C:\\Users keeps its backslash\n\n"
       "| Field | Value |\n| --- | --- |\n| **Contact:** | Tamsin van Rell |\n\nThe end of the "
       "record."},
      // The converter rejects it (an undeclared entity); the plain reader reads it.
      {"entity.docx", "docx",
       "Rechnung fuer Herrn Lindqvist &foo; und Partner\nZweite Zeile mit genug Buchstaben"},
      {"page.html", "html",
       "# Gr\xc3\xbc\xc3\x9f"
       "e aus K\xc3\xb6ln\n\n**Name:** Anna Berg, Hamburg\n\n"
       "- Phone: 0171 2345678\n\n- Escaped *stars* lose the backslash\n\n"
       "| Field | Value |\n| --- | --- |\n| Contact: | Tamsin van Rell |\n\n"
       "Last paragraph across lines."},
  };
  for (const Case& c : cases) {
    auto doc = document_text(kFixtures / c.file);
    ASSERT_TRUE(doc) << c.file << ": " << doc.error().describe();
    EXPECT_EQ(doc->kind, c.kind) << c.file;
    EXPECT_EQ(doc->text, c.want) << c.file;
    EXPECT_EQ(doc->pages, 1) << c.file;
  }
  // The deck is long, so only its opening and its last two slides are compared.
  auto deck = document_text(kFixtures / "deck.pptx");
  ASSERT_TRUE(deck) << deck.error().describe();
  EXPECT_EQ(deck->kind, "pptx");
  EXPECT_TRUE(deck->text.starts_with("# Quarterly review\n\n- **Owner:** Mira Halvorsk\n\n"))
      << deck->text;
  EXPECT_TRUE(deck->text.ends_with("Slide number 10 speaks\n\nSlide number 11 speaks"))
      << deck->text;
}

// A page with a byte-order mark is read in that encoding; a cut-off last
// code unit becomes U+FFFD.
TEST(DocumentTextTest, HtmlPagesInUtf16AndUtf32) {
  TempFolder folder;
  const std::u32string page =
      U"<html><body><h1>Grüße aus Köln 𝄞</h1><p>Anna Berg wohnt in Hamburg.</p></body></html>";
  const std::string want = "# Grüße aus Köln 𝄞\n\nAnna Berg wohnt in Hamburg.";
  // encode writes a byte-order mark and then each code point as width bytes, little or big endian.
  // For width 2 and big endian, b = 0 shifts by 8, so the high byte comes first. In UTF-16, a code
  // point above 0xFFFF becomes a surrogate pair: U+1D11E gives 0xD800 + (0xD11E >> 10) = 0xD834
  // and 0xDC00 + (0xD11E & 0x3FF) = 0xDD1E.
  auto encode = [&](size_t width, bool big_endian) {
    std::string bytes;
    auto put = [&](uint32_t unit) {
      for (size_t b = 0; b < width; ++b) {
        const size_t shift = 8 * (big_endian ? width - 1 - b : b);
        bytes += static_cast<char>((unit >> shift) & 0xFF);
      }
    };
    put(0xFEFF);
    for (char32_t c : page) {
      if (width == 2 && c > 0xFFFF) {
        put(0xD800 + ((c - 0x10000) >> 10));
        put(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        put(c);
      }
    }
    return bytes;
  };
  struct Case {
    std::string name, bytes, want;
  };
  const Case cases[] = {
      {"utf16le.html", encode(2, false), want},
      {"utf16be.html", encode(2, true), want},
      {"utf32le.html", encode(4, false), want},
      {"utf32be.html", encode(4, true), want},
      {"cut.html", encode(2, false) + "<", want + "\n\n\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    const auto path = folder.path() / c.name;
    ASSERT_TRUE(platform::write_file(path, c.bytes));
    auto doc = document_text(path);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().describe();
    EXPECT_EQ(doc->kind, "html");
    EXPECT_EQ(doc->text, c.want) << c.name;
  }
}

// One slide of a megabyte listed 300 times: refused once the text passes
// what one value may hold, under a cap the whole text would pass.
TEST(DocumentTextTest, APresentationThatRepeatsASlidePastTheBoundIsRefusedUnderACap) {
  const auto deck = kFixtures / "repeated-slide.pptx";
  // 300 slides of a megabyte make about 300,000,000 bytes, more than the 268,435,456 of 256 MiB
  // but well under the cap of 1 << 30. The reader must therefore stop at its own length limit. The
  // lambda's result is passed out as refused.
  const bool refused = testing::run_capped(uint64_t{1} << 30, [&] {
    auto doc = document_text(deck);
    return !doc && doc.error().joined() ==
                       deck.string() + ": its text is longer than the 256 MiB a document may hold";
  });
  EXPECT_TRUE(refused);
}

// Each case checks the whole error chain, not only the joined text.
TEST(DocumentTextTest, OfficeAndHtmlFailures) {
  TempFolder folder;
  const auto text_docx = folder.path() / "Notes.Docx";
  ASSERT_TRUE(platform::write_file(text_docx, "plain text, no archive"));
  const auto workbook = kFixtures / "workbook.docx";
  struct Case {
    std::filesystem::path path;
    std::vector<std::string> want;
  };
  // A non-archive named .docx gets the zip library's message alone. An archive without the
  // document part gets the path and reason, then the archive's own message. A missing pptx or HTML
  // file gets only the system's error.
  const Case cases[] = {
      {kFixtures / "empty.html", {(kFixtures / "empty.html").string() + kNoText}},
      {text_docx, {"invalid Zip archive: not a zip archive"}},
      {workbook,
       {workbook.string() + ": not a Word document", "specified file not found in archive"}},
      {folder.path() / "missing.pptx", {"No such file or directory"}},
      {folder.path() / "missing.html", {"No such file or directory"}},
  };
  for (const Case& c : cases) {
    auto doc = document_text(c.path);
    ASSERT_FALSE(doc) << c.path;
    EXPECT_EQ(doc.error().chain(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace kivo::import
