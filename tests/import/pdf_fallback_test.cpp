#include "import/pdf_fallback.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/files.hpp"
#include "support/pdf_files.hpp"

namespace kivo::import {
namespace {

Result<std::vector<std::string>> pages_of(const char* file,
                                          std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto bytes = platform::read_file(kivo::testing::pdf_fixture(file));
  if (!bytes) return std::unexpected(bytes.error());
  return extract_pdf_pages(*bytes, limit);
}

TEST(PdfFallbackTest, ReadsPages) {
  const std::vector<std::string>& paragraphs = kivo::testing::kParagraphsInProcess;
  struct Case {
    const char* file;
    std::vector<std::string> pages;
  };
  const Case cases[] = {
      {"paragraphs.pdf", paragraphs},
      // Repaired by the parser; decrypted with the empty user password.
      {"damaged.pdf", paragraphs},
      {"owner-password.pdf", paragraphs},
      {"three-pages.pdf", {"One page", "Two page", "Three page"}},
      {"non-bmp.pdf", {"A\U0001D400B"}},
      // WinAnsi, MacRoman and Standard encodings; Differences by glyph name
      // (uniXXXX, uXXXXX, a list name, a ligature, a variant); a ToUnicode
      // CMap on a composite font with its W widths; a composite font without
      // ToUnicode gives nothing.
      {"fallback-fonts.pdf",
       {"caf\u00E9\ncaf\u00E9\nit\u2019s\n\u00C4\U0001F600\u00E9ffa\nJ\u00FC\u00FDr\U0001F600\nen"
        "d"}},
      // TJ adjustments (below -200 a space, -200 none), gaps measured with
      // widths (half an em for a base-14 font without them), T*, ', ", cm
      // inside q/Q, a form XObject and one that draws itself until the
      // depth limit.
      {"fallback-layout.pdf",
       {"Hello World\nHello\nName: Jane\nName\nAABB\nline one\nline two\nline three\nline "
        "four\nabcd\nafter Q\nin a form\nloop\nloop\nloop\nloop\nloop\nloop\nloop\nloop"}},
  };
  for (const Case& c : cases) {
    auto pages = pages_of(c.file);
    ASSERT_TRUE(pages) << c.file << ": " << pages.error().joined();
    EXPECT_EQ(*pages, c.pages) << c.file;
  }
}

TEST(PdfFallbackTest, Failures) {
  struct Case {
    const char* file;
    std::string error;
  };
  const Case cases[] = {
      {"encrypted.pdf", "a password is needed"},
      {"not-a-pdf.pdf", "the file is damaged or not a PDF"},
      {"flate-bomb.pdf", "a stream is larger than 64 MiB once decoded"},
      {"operator-flood.pdf", "a page has more than 2000000 operators"},
  };
  for (const Case& c : cases) {
    auto pages = pages_of(c.file);
    ASSERT_FALSE(pages) << c.file;
    EXPECT_EQ(pages.error().joined(), c.error) << c.file;
  }
  EXPECT_EQ(extract_pdf_pages("", std::chrono::seconds(60)).error().joined(),
            "the file is damaged or not a PDF");
}

// A limit already reached ends the reading at its first look at the clock,
// whatever is left: a many-page document cannot hold the import past it.
TEST(PdfFallbackTest, ReadingStopsAtItsTimeLimit) {
  for (const char* file : {"two-hundred-pages.pdf", "operator-flood.pdf", "paragraphs.pdf"}) {
    auto pages = pages_of(file, std::chrono::seconds(0));
    ASSERT_FALSE(pages) << file;
    EXPECT_EQ(pages.error().joined(), "reading the pages took longer than 0 s") << file;
  }
}

}  // namespace
}  // namespace kivo::import
