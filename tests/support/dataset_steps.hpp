// The preparation's steps run on the dataset in a folder, for the tests of
// one step: the dataset is loaded from its meta.json first, and what the
// import changed in memory is saved when it succeeds, as a preparation has it
// on disk before detection.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "detect/columns.hpp"
#include "import/context.hpp"
#include "import/import_file.hpp"
#include "pseudo/replica.hpp"
#include "store/dataset.hpp"

namespace kivo::testing {

inline Result<std::vector<detect::Detection>> detect_at(const std::filesystem::path& folder) {
  auto dataset = store::Dataset::open(folder);
  if (!dataset) return fail(std::move(dataset.error()));
  return detect::detect_identifier_columns(*dataset);
}

inline Result<pseudo::ReplicaReport> build_replica_at(const std::filesystem::path& folder) {
  auto dataset = store::Dataset::open(folder);
  if (!dataset) return fail(std::move(dataset.error()));
  return pseudo::build_replica(*dataset);
}

// The tables `file` wrote to.
inline Result<std::vector<std::string>> import_at(const std::filesystem::path& folder,
                                                  const std::filesystem::path& file) {
  auto dataset = store::Dataset::open(folder);
  if (!dataset) return fail(std::move(dataset.error()));
  auto written = import::import_files(*dataset, {file}, std::nullopt);
  if (!written) return fail(std::move(written.error()));
  if (auto ok = dataset->save_meta(); !ok) return fail(std::move(ok.error()));
  return std::move(written->front());
}

// `read` called with an import context of a dataset in `folder` that needs
// no meta.json (PDF files read in process); its Meta is dropped.
template <class Read>
auto with_import_context(const std::filesystem::path& folder, Read&& read) {
  store::Dataset dataset(folder, store::Meta{});
  import::ImportContext context(dataset, std::nullopt);
  return read(context);
}

}  // namespace kivo::testing
