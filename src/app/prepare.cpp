/*
 * Runs the steps of a preparation in a fixed order, stopping at the first error and passing it up:
 * create the dataset, import the files, detect identifier columns, record them in the in-memory
 * Meta and save it, then build the replica. The Meta reference taken after creation is the one the
 * import fills and the later steps write through.
 */
#include "app/prepare.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "import/import_file.hpp"
#include "store/dataset.hpp"

namespace kivo::app {

Result<Preparation> prepare_dataset(const std::filesystem::path& data_folder, std::string_view name,
                                    const std::vector<std::filesystem::path>& files,
                                    std::optional<import::PdfReaderPaths> pdf_reader) {
  auto dataset = store::Dataset::create(data_folder, name);
  if (!dataset) return fail(std::move(dataset.error()));
  store::Meta& meta = dataset->meta();

  auto written = import::import_files(*dataset, files, std::move(pdf_reader));
  if (!written) return fail(std::move(written.error()));
  if (meta.tables.empty()) {
    // The first file that gave no table is named when none gave any.
    for (size_t i = 0; i < files.size(); ++i) {
      // `written` is read in step with `files`, one entry per file; an empty entry marks a file
      // that gave no table.
      if (!(*written)[i].empty()) continue;
      if (auto ok = dataset->save_meta(); !ok) return fail(std::move(ok.error()));
      const bool workbook = import::kind_by_extension(files[i]) == import::FileKind::Workbook;
      return fail(fmt::format("{}: the {} holds no data", files[i].string(),
                              workbook ? "workbook" : "file"));
    }
  }

  auto detections = detect::detect_identifier_columns(*dataset);
  if (!detections) return fail(std::move(detections.error()));
  // The list is rebuilt from this run's detections, in their order.
  meta.identifiers.clear();
  for (const detect::Detection& d : *detections) meta.identifiers.push_back({d.table, d.column});
  // The import's outcome is on disk before the build, which may fail.
  if (auto ok = dataset->save_meta(); !ok) return fail(std::move(ok.error()));

  auto report = pseudo::build_replica(*dataset);
  if (!report) return fail(std::move(report.error()));
  return Preparation{utf8::lossy(dataset->folder().filename().native()), std::move(*detections),
                     *report};
}

}  // namespace kivo::app
