// The import of a PDF by the real executable: through the pdf-text child and
// the engine beside the program, silently in process where the engine is
// missing, and with a warning line when the child fails.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/sqlite.hpp"
#include "support/child.hpp"
#include "support/pdf_files.hpp"
#include "support/scratch.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh home_, so document() sees only that test's import.
class ImportPdfTest : public ::testing::Test {
 protected:
  // The dataset name "Letters" puts the data in data/letters, where document() reads it.
  ChildResult import(const std::string& program, const fs::path& pdf) {
    return run_child({.argv = {program, "import", "Letters", pdf.string()},
                      .env = {{"KIVO_HOME", home_.path().string()}},
                      .timeout_seconds = 120});
  }
  // kind|pages|text of the one document imported.
  std::string document() {
    // Errors come back as text rather than failing, so the test's EXPECT_EQ prints them.
    auto db =
        sql::Database::open(home_.path() / "data" / "letters" / "original.sqlite", sql::kReadOnly);
    if (!db) return db.error().describe();
    auto st = db->prepare("SELECT kind, pages, text FROM documents");
    if (!st) return st.error().describe();
    auto row = st->step();
    // Either a failed step or no row gives "no document"; only the first row is read.
    if (!row || !*row) return "no document";
    // The page count is read as text, giving for instance "pdf|2|..." for two pages.
    return st->column_text(0) + "|" + st->column_text(1) + "|" + st->column_text(2);
  }

  TempFolder home_;
};

// The engine's text of paragraphs.pdf, compared whole, including the hyphen in "let-ter" and its
// line breaks.
const char kEngineText[] =
    "Dear customer, your contract number is listed below together with the name of the account "
    "holder and the date of signature of the agreement. Please keep this let-ter in a safe "
    "place.\n"
    "Regards\n"
    "Name: Jane Doe Phone: 555 0100\n"
    "The second paragraph explains the terms of the agreement in some detail and it does not end "
    "on this page because it runs on to the next one.";

TEST_F(ImportPdfTest, ReadsThroughTheEngineBesideTheProgram) {
  ChildResult r = import(kivo_data_exe(), pdf_fixture("paragraphs.pdf"));
  // A working child writes no "PDF reader:" warning.
  EXPECT_EQ(r.err.find("PDF reader:"), std::string::npos) << r.err;
  EXPECT_EQ(document(), std::string("pdf|2|") + kEngineText);
}

TEST_F(ImportPdfTest, WithoutTheEngineReadsInProcessSilently) {
  TempFolder folder;
  fs::path program = folder.path() / "kivo-data";
  // The copy sits in a folder without the engine, so the import must take the in-process path; the
  // owner execute bit makes sure it can run.
  fs::copy_file(kivo_data_exe(), program);
  fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
  ChildResult r = import(program.string(), pdf_fixture("paragraphs.pdf"));
  EXPECT_EQ(r.err.find("PDF reader:"), std::string::npos) << r.err;
  // Its pages are joined by a blank line.
  EXPECT_EQ(document(), "pdf|2|" + kParagraphsInProcess[0] + "\n\n" + kParagraphsInProcess[1]);
}

// encrypted.pdf makes the child exit with 1, which is reported as a warning; the in-process reader
// then fails too, asking for a password, and nothing reaches standard output.
TEST_F(ImportPdfTest, FailingChildIsReportedThenTheFallbackDecides) {
  fs::path pdf = pdf_fixture("encrypted.pdf");
  ChildResult r = import(kivo_data_exe(), pdf);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "PDF reader: the PDF reader stopped (exit code: 1); reading " + pdf.string() +
                       " the simple way\nError: " + pdf.string() +
                       ": this PDF could not be read\n\nCaused by:\n    a password is needed\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kivo::testing
