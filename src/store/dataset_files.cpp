/*
 * Names each file of a dataset folder by joining a fixed name onto the folder; every work path
 * sits in that same folder as the file it replaces, and open_dataset_database opens either
 * database read-only.
 */
#include "store/dataset_files.hpp"

#include "platform/files.hpp"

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

std::filesystem::path replica_compact_path(const std::filesystem::path& dataset_folder) {
  return dataset_folder / "replica.sqlite.compact.tmp";
}

std::filesystem::path vault_path(const std::filesystem::path& dataset_folder) {
  return dataset_folder / "vault.sqlite";
}

std::filesystem::path vault_work_path(const std::filesystem::path& dataset_folder) {
  return dataset_folder / "vault.sqlite.tmp";
}

Result<sql::Database> open_dataset_database(const std::filesystem::path& file) {
  // The type is checked before SQLite opens the file, because opening a FIFO could block; a
  // missing file fails, since a read-only open never creates one.
  if (platform::is_stream_or_device(file)) return fail("unable to open database file");
  return sql::Database::open(file, sql::kReadOnly | sql::kNoMutex);
}

}  // namespace kivo::store
