#include "import/pdf.hpp"

#include <fmt/format.h>

#include <mutex>

#include "platform/library.hpp"

namespace kivo::import {

namespace {

std::mutex reader_mutex;
std::optional<PdfReaderPaths> reader;  // guarded by reader_mutex

}  // namespace

Path pdfium_library_path(const Path& program) {
  Path library = program;
  std::string name = platform::library_file_name("pdfium.dll");
  if (library.has_filename()) {
    library.replace_filename(name);
  } else {
    library /= name;
  }
  return library;
}

void set_pdf_reader(const Path& program, const Path& library) {
  std::lock_guard lock(reader_mutex);
  if (!reader) reader = PdfReaderPaths{program, library};
}

std::optional<PdfReaderPaths> pdf_reader() {
  std::lock_guard lock(reader_mutex);
  return reader;
}

}  // namespace kivo::import
