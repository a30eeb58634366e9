/*
 * Picks one of four modes from the arguments and runs it. `pdf-text` with exactly three operands
 * writes a PDF's text to a file. The query mode, given as the sole argument, serves query requests
 * between standard input and output. `import` prepares a dataset from files, and every other
 * argument list starts the stdio server. The import path hands its files to prepare_dataset and
 * prints the text that import_report builds, whose per-column percentages come from score_percent;
 * every report goes through print_report, which turns a failed write into an InternalFailure
 * rather than a Result.
 */
#include "app/command.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "app/prepare.hpp"
#include "import/pdf.hpp"
#include "platform/files.hpp"
#include "platform/io.hpp"
#include "platform/system.hpp"
#include "server/serve.hpp"
#include "store/meta.hpp"
#include "store/query_process.hpp"

namespace kivo::app {

Error usage_error() {
  return Error("usage: kivo-data import NAME FILE...");
}

Result<> run_command(platform::Runtime& runtime, const std::vector<std::string>& args) {
  // With any other argument count `pdf-text` is no error here: it falls through to the server
  // below.
  if (!args.empty() && args[0] == "pdf-text" && args.size() == 4) {
    return run_pdf_text(args[1], args[2], args[3]);
  }
  // The query mode counts only when it stands alone; followed by anything, it also reaches the
  // server.
  if (args.size() == 1 && args[0] == store::kQueryMode) {
    platform::reuse_freed_memory();
    return store::serve_query_requests(platform::kStandardInput, platform::kStandardOutput);
  }
  if (!args.empty() && args[0] == "import") {
    // `import` with a name but no files still runs, with an empty file list.
    if (args.size() == 1) return fail(usage_error());
    platform::return_large_blocks();
    return run_import(args[1], {args.begin() + 2, args.end()});
  }
  // An empty argument list lands here too.
  platform::reuse_freed_memory();
  return server::serve_stdio(runtime);
}

Result<> run_pdf_text(const std::string& library, const std::string& pdf, const std::string& out) {
  auto text = import::read_pdf(pdf, library);
  if (!text) return std::unexpected(text.error());
  // The page count is printed only after the text file has been written.
  if (auto ok = platform::write_file(out, text->text); !ok) return ok;
  print_report(fmt::format("{}\n", text->pages));
  return {};
}

Result<> run_import(const std::string& name, const std::vector<std::string>& files) {
  // Without its own path the program cannot start itself to read PDFs; the
  // import then reads them in process, and that is no failure.
  std::optional<import::PdfReaderPaths> pdf_reader;
  if (auto program = platform::executable_path()) {
    pdf_reader = import::PdfReaderPaths{*program, import::pdfium_library_path(*program)};
  }
  auto prepared = prepare_dataset(store::data_folder(), name, {files.begin(), files.end()},
                                  std::move(pdf_reader));
  if (!prepared) return std::unexpected(prepared.error());
  print_report(import_report(prepared->dataset_id, prepared->detections, prepared->report));
  return {};
}

std::string import_report(std::string_view dataset_id,
                          const std::vector<detect::Detection>& detections,
                          const pseudo::ReplicaReport& report) {
  std::string out = fmt::format(
      "dataset {}: {} identifier columns, {} values tokenized; {} free-text columns, {} "
      "identifiers replaced in text{}\n",
      dataset_id, detections.size(), report.tokenized_values, report.free_text_columns,
      report.text_replacements, report.text_model ? " (text model)" : "");
  out += fmt::format(
      "check: {} rows, {} hidden values; still readable: {} full values, {} single words\n",
      report.audit.rows, report.audit.hidden, report.audit.left_full, report.audit.left_words);
  // One line per detection, in the order given; a score of 0.875 prints as "  table.column kind
  // (88%)" with the real names in place.
  for (const detect::Detection& d : detections) {
    out += fmt::format("  {}.{}  {} ({}%)\n", d.table, d.column, d.kind, score_percent(d.score));
  }
  return out;
}

void print_report(std::string_view text) {
  if (auto ok = platform::write_standard_output(text); !ok) {
    throw InternalFailure(fmt::format("failed printing to stdout: {}", ok.error().message()));
  }
}

std::string score_percent(double score) {
  // nearbyint rounds in the current mode, which is never changed from
  // round-to-nearest-even in this program.
  return fmt::format("{:.0f}", std::nearbyint(score * 100));
}

}  // namespace kivo::app
