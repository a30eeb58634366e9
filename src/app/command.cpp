#include "app/command.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "base/unicode.hpp"
#include "import/import_file.hpp"
#include "import/pdf.hpp"
#include "platform/files.hpp"
#include "platform/io.hpp"
#include "platform/system.hpp"
#include "server/serve.hpp"
#include "store/dataset.hpp"
#include "store/meta.hpp"
#include "store/query_process.hpp"

namespace kivo::app {

Error usage_error() {
  return Error("usage: kivo-data import NAME FILE...");
}

Result<> run_command(platform::Runtime& runtime, const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "pdf-text" && args.size() == 4) {
    return run_pdf_text(args[1], args[2], args[3]);
  }
  if (args.size() == 1 && args[0] == store::kQueryMode) {
    platform::reuse_freed_memory();
    return store::serve_query_requests(platform::kStandardInput, platform::kStandardOutput);
  }
  if (!args.empty() && args[0] == "import") {
    if (args.size() == 1) return fail(usage_error());
    return run_import(args[1], {args.begin() + 2, args.end()});
  }
  platform::reuse_freed_memory();
  return server::serve_stdio(runtime);
}

Result<> run_pdf_text(const std::string& library, const std::string& pdf, const std::string& out) {
  auto text = import::read_pdf(pdf, library);
  if (!text) return std::unexpected(text.error());
  if (auto ok = platform::write_file(out, text->text); !ok) return ok;
  print_report(fmt::format("{}\n", text->pages));
  return {};
}

Result<> run_import(const std::string& name, const std::vector<std::string>& files) {
  auto dataset = store::create_dataset(store::data_folder(), name);
  if (!dataset) return std::unexpected(dataset.error());
  const std::filesystem::path& folder = *dataset;

  // Without its own path the program cannot start itself to read PDFs; the
  // import then reads them in process, and that is no failure.
  if (auto program = platform::executable_path()) {
    import::set_pdf_reader(*program, import::pdfium_library_path(*program));
  }

  // The first file that gave no table: named when the dataset ends up without any.
  std::optional<std::string> empty_file;
  for (const std::string& file : files) {
    auto tables = import::import_file(folder, file);
    if (!tables) return std::unexpected(tables.error());
    if (tables->empty() && !empty_file) empty_file = file;
  }
  if (empty_file) {
    auto meta = store::load_meta(folder);
    if (!meta) return std::unexpected(meta.error());
    if (meta->tables.empty()) {
      const bool workbook = import::kind_by_extension(*empty_file) == import::FileKind::Workbook;
      return fail(
          fmt::format("{}: the {} holds no data", *empty_file, workbook ? "workbook" : "file"));
    }
  }

  auto detections = detect::detect_identifier_columns(folder);
  if (!detections) return std::unexpected(detections.error());
  auto meta = store::load_meta(folder);
  if (!meta) return std::unexpected(meta.error());
  meta->identifiers.clear();
  for (const detect::Detection& d : *detections) meta->identifiers.push_back({d.table, d.column});
  if (auto ok = store::save_meta(folder, *meta); !ok) return ok;

  auto report = pseudo::build_replica(folder);
  if (!report) return std::unexpected(report.error());
  print_report(import_report(utf8::lossy(folder.filename().native()), *detections, *report));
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
