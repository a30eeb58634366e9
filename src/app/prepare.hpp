// A preparation, start to end: a new dataset made from the user's files,
// its identifier columns found and recorded, its replica and vault built.
// The dataset's Meta is read from nowhere but its creation and kept in
// memory; meta.json is written when the dataset is created, when a file
// fails (as the earlier files left it), when the files give no table at all,
// once the identifiers are recorded, and by the build.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "detect/columns.hpp"
#include "import/pdf.hpp"
#include "pseudo/replica.hpp"

namespace kivo::app {

struct Preparation {
  std::string dataset_id;  // the folder's name as UTF-8, invalid bytes replaced
  std::vector<detect::Detection> detections;
  pseudo::ReplicaReport report;
};

// Prepares a dataset named `name` in `data_folder` from `files`, in order;
// PDF files are read by the child `pdf_reader` names, or in this process.
// The first failing step ends it with its error; the dataset folder stays.
Result<Preparation> prepare_dataset(const std::filesystem::path& data_folder, std::string_view name,
                                    const std::vector<std::filesystem::path>& files,
                                    std::optional<import::PdfReaderPaths> pdf_reader);

}  // namespace kivo::app
