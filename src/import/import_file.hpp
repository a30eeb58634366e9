// Entry point of the file import: one file into tables of a dataset's
// original.sqlite, then meta.json updated for it (filled by the import module).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kivo::import {

// Imports `file` (the path as the user gave it) into the dataset at
// `dataset_folder`; returns the names of the tables made from it. What
// earlier calls did stays when a call fails.
Result<std::vector<std::string>> import_file(const std::filesystem::path& dataset_folder,
                                             const std::filesystem::path& file);

}  // namespace kivo::import
