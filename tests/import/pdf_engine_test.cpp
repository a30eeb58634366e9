// The real engine reads the fixtures through the pdf-text mode, one process
// per document: the engine is bound once per process.
#include "import/pdf_engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files.hpp"
#include "support/child.hpp"
#include "support/pdf_files.hpp"
#include "support/scratch.hpp"

namespace kivo::import {
namespace {

using kivo::testing::pdf_engine;
using kivo::testing::pdf_fixture;

struct PdfTextRun {
  int exit_code;
  std::string out;
  std::string err;
  std::optional<std::string> text;  // the output file, when written
};

PdfTextRun pdf_text(const std::filesystem::path& pdf) {
  kivo::testing::TempFolder folder;
  std::filesystem::path out = folder.path() / "out.txt";
  auto r = kivo::testing::run_child({.argv = {kivo::testing::kivo_data_exe(), "pdf-text",
                                              pdf_engine().string(), pdf.string(), out.string()},
                                     .timeout_seconds = 120});
  PdfTextRun run{r.exit_code, r.out, r.err, std::nullopt};
  if (auto text = platform::read_file(out)) run.text = *text;
  return run;
}

TEST(PdfEngineTest, ReadsDocumentsThroughThePdfTextMode) {
  struct Case {
    const char* file;
    std::string text;
    std::string pages;
  };
  const Case cases[] = {
      {"paragraphs.pdf",
       "Dear customer, your contract number is listed below together with the name of the "
       "account holder and the date of signature of the agreement. Please keep this let-ter in "
       "a safe place.\n"
       "Regards\n"
       "Name: Jane Doe Phone: 555 0100\n"
       "The second paragraph explains the terms of the agreement in some detail and it does not "
       "end on this page because it runs on to the next one.",
       "2\n"},
      // Each page is one line as wide as the page's text: it runs on.
      {"twelve-pages.pdf",
       "Page 1 of 12 Page 2 of 12 Page 3 of 12 Page 4 of 12 Page 5 of 12 Page 6 of 12 Page 7 "
       "of 12 Page 8 of 12 Page 9 of 12 Page 10 of 12 Page 11 of 12 Page 12 of 12",
       "12\n"},
      // The engine gives the character as two surrogate halves: they are paired.
      {"non-bmp.pdf", "A\U0001D400B", "1\n"},
      // The engine rebuilds the cross-reference table.
      {"damaged.pdf", "", "2\n"},
      // 80 MiB of spaces: no text.
      {"flate-bomb.pdf", "", "1\n"},
  };
  for (const Case& c : cases) {
    PdfTextRun r = pdf_text(pdf_fixture(c.file));
    EXPECT_EQ(r.exit_code, 0) << c.file << r.err;
    EXPECT_EQ(r.err, "") << c.file;
    EXPECT_EQ(r.out, c.pages) << c.file;
    ASSERT_TRUE(r.text) << c.file;
    if (std::string_view(c.file) == "damaged.pdf") {
      EXPECT_EQ(*r.text, pdf_text(pdf_fixture("paragraphs.pdf")).text);
    } else {
      EXPECT_EQ(*r.text, c.text) << c.file;
    }
  }
}

TEST(PdfEngineTest, DocumentsThatCannotBeOpened) {
  struct Case {
    std::filesystem::path file;
    std::string err;
  };
  const Case cases[] = {
      {pdf_fixture("encrypted.pdf"),
       "Error: the PDF engine cannot open the document: a password is needed\n"},
      {pdf_fixture("not-a-pdf.pdf"),
       "Error: the PDF engine cannot open the document: not a PDF file or a damaged one\n"},
      {pdf_fixture("missing.pdf"), "Error: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    PdfTextRun r = pdf_text(c.file);
    EXPECT_EQ(r.exit_code, 1) << c.file;
    EXPECT_EQ(r.err, c.err) << c.file;
    EXPECT_EQ(r.out, "") << c.file;
    EXPECT_FALSE(r.text) << c.file;
  }
}

TEST(PdfEngineTest, LibraryWithoutTheEngineFunctions) {
  // libm loads but exports none of them; the first one missing is named.
  kivo::testing::TempFolder folder;
  auto r = kivo::testing::run_child(
      {.argv = {kivo::testing::kivo_data_exe(), "pdf-text", "/lib/x86_64-linux-gnu/libm.so.6",
                pdf_fixture("paragraphs.pdf").string(), (folder.path() / "out.txt").string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: cannot load the PDF engine from /lib/x86_64-linux-gnu/libm.so.6\n"
                        "\nCaused by:\n    ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("FPDF_InitLibrary"), std::string::npos) << r.err;
  EXPECT_FALSE(platform::entry_exists(folder.path() / "out.txt"));
}

TEST(PdfEngineDeathTest, SecondReadInAProcessFailsWithoutReading) {
  // In a child of the test process, so that this process never binds it.
  EXPECT_EXIT(
      {
        auto first = read_pdf(pdf_fixture("twelve-pages.pdf"), pdf_engine());
        auto second = read_pdf(pdf_fixture("missing.pdf"), pdf_engine());
        bool ok = first && first->pages == 12 && !second &&
                  second.error().joined() == "the PDF engine is already bound in this process";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kivo::import
