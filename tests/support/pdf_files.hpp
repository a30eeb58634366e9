// The PDF files that scripts/make_pdf_fixtures.py writes, and the PDF engine
// that the build puts beside the executable under test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::testing {

inline std::filesystem::path pdf_fixture(std::string_view name) {
  return std::filesystem::path(KIVO_SOURCE_DIR) / "tests" / "fixtures" / "pdf" / name;
}

inline std::filesystem::path pdf_engine() {
  return std::filesystem::path(KIVO_DATA_EXE).parent_path() / "libpdfium.so";
}

// The pages of paragraphs.pdf as the in-process reader reads them: one line
// per line drawn.
inline const std::vector<std::string> kParagraphsInProcess = {
    "Dear customer, your contract number is listed below\n"
    "together with the name of the account holder and the\n"
    "date of signature of the agreement. Please keep this let-\n"
    "ter in a safe place.\n"
    "Regards\n"
    "Name: Jane Doe Phone: 555 0100\n"
    "The second paragraph explains the terms of the agreement in\n"
    "some detail and it does not end on this page because it runs",
    "on to the next one."};

}  // namespace kivo::testing
