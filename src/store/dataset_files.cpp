#include "store/dataset_files.hpp"

namespace kivo::store {

std::filesystem::path meta_path(const std::filesystem::path& dataset_folder) {
  return dataset_folder / "meta.json";
}

std::filesystem::path meta_work_path(const std::filesystem::path& dataset_folder) {
  return dataset_folder / "meta.json.tmp";
}

std::filesystem::path original_path(const std::filesystem::path& dataset_folder) {
  return dataset_folder / "original.sqlite";
}

std::filesystem::path replica_path(const std::filesystem::path& dataset_folder) {
  return dataset_folder / "replica.sqlite";
}

std::filesystem::path replica_work_path(const std::filesystem::path& dataset_folder) {
  return dataset_folder / "replica.sqlite.tmp";
}

std::filesystem::path vault_path(const std::filesystem::path& dataset_folder) {
  return dataset_folder / "vault.sqlite";
}

}  // namespace kivo::store
