// document_text on a generated 20 MB HTML page and on a 10,000-paragraph Word
// document (a committed fixture), in MB of input per second. Each converter
// reads its XML once and the text grows by appending, so both stay linear.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "import/document.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

constexpr size_t kHtmlBytes = size_t{20} << 20;

// page.html: headings, paragraphs with bold labels, lists and table rows,
// about 20 MB. Written once per process.
class HtmlSample {
 public:
  HtmlSample() {
    std::string pattern = (fs::temp_directory_path() / "kivo-document-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    std::string html = "<html><head><title>Report</title><style>p{}</style></head><body>\n";
    html.reserve(kHtmlBytes + 4096);
    for (int n = 0; html.size() < kHtmlBytes; ++n) {
      std::string i = std::to_string(n);
      html += "<h2>Section " + i + "</h2>\n<p><strong>Name:</strong> Customer " + i +
              " called&nbsp;about the delivery to <em>Hamburg</em>.</p>\n<ul><li>Phone: 0171 " + i +
              "</li><li>Invoice " + i + "</li></ul>\n<table><tr><td>Contact:</td><td>Anna " + i +
              "</td></tr></table>\n";
    }
    html += "</body></html>\n";
    bytes_ = html.size();
    if (!platform::write_file(path(), html)) throw std::runtime_error("cannot write the sample");
  }
  ~HtmlSample() { fs::remove_all(folder_); }
  fs::path path() const { return folder_ / "page.html"; }
  size_t bytes() const { return bytes_; }

 private:
  fs::path folder_;
  size_t bytes_ = 0;
};

void run(benchmark::State& state, const fs::path& path, size_t bytes) {
  for (auto _ : state) {
    auto doc = import::document_text(path);
    if (!doc) {
      state.SkipWithError(doc.error().joined().c_str());
      return;
    }
    benchmark::DoNotOptimize(doc->text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_HtmlDocument(benchmark::State& state) {
  static HtmlSample sample;
  run(state, sample.path(), sample.bytes());
}
BENCHMARK(BM_HtmlDocument)->Unit(benchmark::kMillisecond);

// MB of the .docx file as stored (its document.xml inflates to about 19 times that).
void BM_WordDocument(benchmark::State& state) {
  const fs::path path = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/documents/bench-10000.docx";
  run(state, path, fs::file_size(path));
}
BENCHMARK(BM_WordDocument)->Unit(benchmark::kMillisecond);

}  // namespace
