/*
 * Tests PDF text import: deriving the engine library's path from the program's path, parsing the
 * page count from a child's standard output, and running a child with read_pdf_in_child. It also
 * covers how that function maps the child's failures to messages. PdfChildTest writes small shell
 * scripts that play the child and points TMPDIR at its own temporary folder, so each case can
 * check that nothing of the child is left there. The extract_pdf_text tests cover the order of
 * attempts: the child first, then a simple reading of the fixture PDFs, with a warning only when a
 * usable child failed.
 */
#include "import/pdf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.hpp"
#include "support/pdf_files.hpp"
#include "support/scratch.hpp"

namespace kivo::import {
namespace {

using kivo::testing::pdf_fixture;

// Only the final path component is replaced: a trailing slash leaves an empty last component, so
// "/opt/kivo/" keeps its folder whole, and an empty path yields the bare library name.
TEST(PdfTest, LibraryPathReplacesTheLastComponent) {
  struct Case {
    Path program;
    Path want;
  };
  const Case cases[] = {
      {"/opt/kivo/kivo-data", "/opt/kivo/libpdfium.so"},
      {"kivo-data", "libpdfium.so"},
      {"/opt/kivo/", "/opt/kivo/libpdfium.so"},
      {"", "libpdfium.so"},
      {"/", "/libpdfium.so"},
  };
  for (const Case& c : cases) EXPECT_EQ(pdfium_library_path(c.program), c.want) << c.program;
}

// The nonexistent PDF never shows up in the error, so loading the engine fails first; the loader's
// own text follows the message and repeats the path.
TEST(PdfTest, MissingEngineIsTheError) {
  auto text = read_pdf("/nonexistent/a.pdf", "/nonexistent/libpdfium.so");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().joined(),
            "cannot load the PDF engine from /nonexistent/libpdfium.so: /nonexistent/libpdfium.so: "
            "cannot open shared object file: No such file or directory");
}

// Parsing trims white space, Unicode included, and accepts one optional sign followed by ASCII
// decimal digits in the int64 range. Anything else, even empty output, gives 1.
TEST(PdfTest, PageCountFromTheChildsOutput) {
  struct Case {
    std::string_view output;
    int64_t want;
  };
  const Case cases[] = {
      {"12\n", 12},
      {" 12 \r\n", 12},
      {"\u00A012\u3000", 12},  // Unicode white space
      {"+12", 12},
      {"-3", -3},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", 1},
      {"+", 1},
      {"-", 1},
      {"abc", 1},
      {"+-3", 1},
      {"1 2", 1},
      {"12abc", 1},
      {"0x10", 1},
      {"9223372036854775808", 1},
      {"\u0661\u0662", 1},  // digits of another script
  };
  for (const Case& c : cases) EXPECT_EQ(page_count_from(c.output), c.want) << c.output;
}

// A stand-in for the program in pdf-text mode: a shell script that gets the
// four arguments ("pdf-text", LIBRARY, PDF, OUT).
class PdfChildTest : public ::testing::Test {
 protected:
  // Each call writes a new numbered script, so earlier scripts in a loop are never overwritten.
  // The script is made executable for its owner and returned as both program and library.
  PdfReaderPaths child(const std::string& body) {
    Path script = scripts_.path() / ("child-" + std::to_string(++count_));
    EXPECT_TRUE(platform::write_file(script, "#!/bin/sh\n" + body + "\n"));
    ::chmod(script.c_str(), 0700);
    return {script, script};  // the library only has to exist
  }
  // Nothing of a child is left in the temporary folder.
  void expect_clean_temp() {
    auto left = platform::list_folder(temp_.path());
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty()) << ::testing::PrintToString(*left);
  }

  kivo::testing::TempFolder scripts_;
  kivo::testing::TempFolder temp_;
  // Declared after temp_ so that folder exists when TMPDIR is pointed at it; children started by a
  // test therefore make their files inside temp_.
  kivo::testing::ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
  int count_ = 0;
};

// Each script writes the text to its fourth argument and the page count to standard output; a
// missing or unparsable count becomes 1, as in page_count_from.
TEST_F(PdfChildTest, ReadsTextAndPageCount) {
  struct Case {
    std::string body;
    std::string text;
    int64_t pages;
  };
  const Case cases[] = {
      {R"(printf 'Page one' > "$4"; printf '12\n')", "Page one", 12},
      {R"(printf 'x' > "$4"; printf ' 12 \r\n')", "x", 12},
      {R"(printf 'x' > "$4")", "x", 1},
      {R"(printf 'x' > "$4"; printf 'abc')", "x", 1},
      {R"(printf 'x' > "$4"; printf '+12')", "x", 12},
      {R"(printf 'x' > "$4"; printf '%s\n' -3)", "x", -3},
      // An empty file is a success: the PDF has no text.
      {R"(: > "$4"; echo 2)", "", 2},
      // Its standard error is not read: a flood of it does not stall it.
      {R"(head -c 1000000 /dev/zero >&2; printf 'x' > "$4"; echo 1)", "x", 1},
  };
  for (const Case& c : cases) {
    auto text = read_pdf_in_child(child(c.body), "/data/a b.pdf");
    ASSERT_TRUE(text) << c.body << ": " << text.error().joined();
    EXPECT_EQ(text->text, c.text) << c.body;
    EXPECT_EQ(text->pages, c.pages) << c.body;
    // Checked after every case, so a leftover from any one script fails that case.
    expect_clean_temp();
  }
}

TEST_F(PdfChildTest, ArgumentsAndAPrivateOutputFile) {
  // The script writes each argument followed by | into the output file, then appends the octal
  // permissions of the folder that holds it.
  auto paths = child(R"sh(printf '%s|' "$@" > "$4"; stat -c %a "$(dirname "$4")" >> "$4")sh");
  paths.library = "/opt/kivo/lib pdfium.so";
  auto text = read_pdf_in_child(paths, "/data/it's \"quoted\".pdf");
  ASSERT_TRUE(text) << text.error().joined();
  // pdf-text|LIBRARY|PDF|OUT| then the permissions of OUT's folder.
  std::string prefix = "pdf-text|/opt/kivo/lib pdfium.so|/data/it's \"quoted\".pdf|" +
                       temp_.path().string() + "/kivo-pdf-text-";
  // The output file sits in a new folder under TMPDIR whose name starts with kivo-pdf-text- and
  // continues with a part that varies per call.
  ASSERT_EQ(text->text.rfind(prefix, 0), 0u) << text->text;
  std::string rest = text->text.substr(prefix.size());  // XXXXXX/kivo-pdf-text-PID-NS.txt|700
  size_t slash = rest.find('/');
  ASSERT_NE(slash, std::string::npos);
  std::string name = rest.substr(slash + 1);
  // The file name carries this test process's id, so the parent names the file before the child
  // starts.
  std::string pid = "kivo-pdf-text-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(name.rfind(pid, 0), 0u) << name;
  // ".txt|700\n" is nine characters: the extension, the trailing separator, mode 700 (owner only)
  // and stat's newline.
  EXPECT_EQ(name.substr(name.size() - 9), ".txt|700\n") << name;
  expect_clean_temp();
}

// An exit code or signal wins over any text written. A missing text file gives the system error
// alone. Invalid UTF-8 is reported separately for the text file and for standard output. The time
// limit ends a child that sleeps.
TEST_F(PdfChildTest, FailuresOfTheChild) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"(printf 'x' > "$4"; echo 3; exit 1)", "the PDF reader stopped (exit code: 1)"},
      {R"(printf 'x' > "$4"; exit 255)", "the PDF reader stopped (exit code: 255)"},
      {R"(printf 'x' > "$4"; kill -SEGV $$)", "the PDF reader stopped (signal: 11)"},
      {"echo 3", "No such file or directory"},
      {R"(printf '\377' > "$4"; echo 1)", "the PDF reader's text is not valid UTF-8"},
      {R"(printf 'x' > "$4"; printf '\377')", "the PDF reader's output is not valid UTF-8"},
      {R"(printf 'x' > "$4"; exec sleep 1000)", "the PDF reader took longer than 1 s"},
  };
  for (const Case& c : cases) {
    auto text = read_pdf_in_child(child(c.body), "/data/a.pdf", std::chrono::seconds(1));
    ASSERT_FALSE(text) << c.body;
    EXPECT_EQ(text.error().joined(), c.error) << c.body;
    expect_clean_temp();
  }
}

TEST_F(PdfChildTest, ProgramThatCannotStart) {
  // The program path does not exist, so the error comes from starting the process rather than from
  // its exit.
  auto text = read_pdf_in_child({scripts_.path() / "missing", scripts_.path()}, "/data/a.pdf");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().joined(), "starting the PDF reader: No such file or directory");
  expect_clean_temp();
}

TEST_F(PdfChildTest, NoPrivateFolderIsAChildFailure) {
  // A folder in which no one, root included, can make a folder.
  kivo::testing::ScopedEnv tmpdir("TMPDIR", "/proc");
  auto text = read_pdf_in_child(child(R"(printf 'x' > "$4"; echo 1)"), "/data/a.pdf");
  ASSERT_FALSE(text);
  // Only the outer message is compared, leaving the underlying cause unchecked.
  EXPECT_EQ(text.error().message(), "making a folder for the PDF reader's text");
}

TEST_F(PdfChildTest, ExtractFallsBackWithAWarning) {
  Path pdf = pdf_fixture("three-pages.pdf");
  ::testing::internal::CaptureStderr();
  // The script exits with 1, so the text and page count come from the simple reading of the
  // three-page fixture, with pages joined by a blank line.
  auto text = extract_pdf_text(pdf, child("exit 1"), std::chrono::seconds(60));
  std::string warning = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text) << text.error().joined();
  EXPECT_EQ(text->text, "One page\n\nTwo page\n\nThree page");
  EXPECT_EQ(text->pages, 3);
  // The warning names the child's error and the PDF path, on one line.
  EXPECT_EQ(warning, "PDF reader: the PDF reader stopped (exit code: 1); reading " + pdf.string() +
                         " the simple way\n");
  expect_clean_temp();
}

TEST_F(PdfChildTest, ExtractUsesTheChildsText) {
  ::testing::internal::CaptureStderr();
  // A child that succeeds is used as it stands: its text and count win over what the fixture
  // holds, and nothing is written to standard error.
  auto text = extract_pdf_text(pdf_fixture("three-pages.pdf"),
                               child(R"(printf 'from the child' > "$4"; echo 7)"),
                               std::chrono::seconds(60));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "from the child");
  EXPECT_EQ(text->pages, 7);
}

TEST_F(PdfChildTest, ExtractWithoutAUsableChildFallsBackSilently) {
  PdfReaderPaths no_library = child("exit 1");
  no_library.library = scripts_.path() / "libpdfium.so";
  PdfReaderPaths no_program = child("exit 1");
  no_program.program = scripts_.path() / "kivo-data";
  // Each reader is unusable before it runs: no paths at all, a library that does not exist, or a
  // program that does not exist. In each case the simple reading runs with no warning.
  for (const std::optional<PdfReaderPaths>& reader :
       {std::optional<PdfReaderPaths>(), std::optional(no_library), std::optional(no_program)}) {
    ::testing::internal::CaptureStderr();
    auto text = extract_pdf_text(pdf_fixture("three-pages.pdf"), reader, std::chrono::seconds(60));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(text) << text.error().joined();
    EXPECT_EQ(text->pages, 3);
  }
}

TEST_F(PdfChildTest, ExtractReturnsTheFallbacksError) {
  ::testing::internal::CaptureStderr();
  Path pdf = pdf_fixture("not-a-pdf.pdf");
  // The child fails and the simple reading cannot read the file either, so the fallback's error is
  // returned; the warning is captured only to keep it out of the test output.
  auto text = extract_pdf_text(pdf, child("exit 1"), std::chrono::seconds(60));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), pdf.string() + ": this PDF could not be read");
}

}  // namespace
}  // namespace kivo::import
