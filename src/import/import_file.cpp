// Entry point the import module fills; until then no file type is imported.
#include "import/import_file.hpp"

#include <fmt/format.h>

namespace kivo::import {

Result<std::vector<std::string>> import_file(const std::filesystem::path& /*dataset_folder*/,
                                             const std::filesystem::path& file) {
  return fail(fmt::format("{}: importing files is not available in this build", file.string()));
}

}  // namespace kivo::import
