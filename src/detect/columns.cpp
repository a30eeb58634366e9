// Entry point the detection module fills; until then it finds no column.
#include "detect/columns.hpp"

#include "store/meta.hpp"

namespace kivo::detect {

Result<std::vector<Detection>> detect_identifier_columns(
    const std::filesystem::path& dataset_folder) {
  auto meta = store::load_meta(dataset_folder);
  if (!meta) return std::unexpected(meta.error());
  return std::vector<Detection>{};
}

}  // namespace kivo::detect
