// Reading a generated 200-page PDF: through the pdf-text child (the program
// and the PDF engine beside it, as the import starts them) and through the
// in-process reader. Reports pages per second.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "import/pdf.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kPdf = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/pdf/two-hundred-pages.pdf";

void report(benchmark::State& state, int64_t pages) {
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}

void BM_PdfChild(benchmark::State& state) {
  fs::path program = KIVO_DATA_EXE;
  kivo::import::PdfReaderPaths paths{program, kivo::import::pdfium_library_path(program)};
  int64_t pages = 0;
  for (auto _ : state) {
    auto text = kivo::import::read_pdf_in_child(paths, kPdf);
    if (!text) {
      state.SkipWithError(text.error().joined().c_str());
      return;
    }
    pages += text->pages;
  }
  report(state, pages);
}
BENCHMARK(BM_PdfChild)->Unit(benchmark::kMillisecond);

void BM_PdfInProcess(benchmark::State& state) {
  int64_t pages = 0;
  for (auto _ : state) {
    auto text = kivo::import::read_pdf_in_process(kPdf);
    if (!text) {
      state.SkipWithError(text.error().joined().c_str());
      return;
    }
    pages += text->pages;
  }
  report(state, pages);
}
BENCHMARK(BM_PdfInProcess)->Unit(benchmark::kMillisecond);

}  // namespace
