// The PDF files that scripts/make_pdf_fixtures.py writes, and the PDF engine
// that the build puts beside the executable under test.
#pragma once

#include <filesystem>
#include <string_view>

namespace kivo::testing {

inline std::filesystem::path pdf_fixture(std::string_view name) {
  return std::filesystem::path(KIVO_SOURCE_DIR) / "tests" / "fixtures" / "pdf" / name;
}

inline std::filesystem::path pdf_engine() {
  return std::filesystem::path(KIVO_DATA_EXE).parent_path() / "libpdfium.so";
}

}  // namespace kivo::testing
