#include "import/pdf.hpp"

#include <gtest/gtest.h>

namespace kivo::import {
namespace {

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

TEST(PdfTest, ReaderIsRecordedOnce) {
  set_pdf_reader("/first/kivo-data", "/first/libpdfium.so");
  set_pdf_reader("/second/kivo-data", "/second/libpdfium.so");
  auto reader = pdf_reader();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->program, "/first/kivo-data");
  EXPECT_EQ(reader->library, "/first/libpdfium.so");
}

TEST(PdfTest, MissingEngineIsTheError) {
  auto text = read_pdf("/nonexistent/a.pdf", "/nonexistent/libpdfium.so");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().joined(),
            "cannot load the PDF engine from /nonexistent/libpdfium.so: /nonexistent/libpdfium.so: "
            "cannot open shared object file: No such file or directory");
}

}  // namespace
}  // namespace kivo::import
