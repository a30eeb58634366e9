// The files of a dataset folder, named once: every module that opens one of
// them takes its path from here.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace kivo::store {

std::filesystem::path meta_path(const std::filesystem::path& dataset_folder);  // meta.json
// Where meta.json is written before it is moved over meta.json.
std::filesystem::path meta_work_path(const std::filesystem::path& dataset_folder);
std::filesystem::path original_path(const std::filesystem::path& dataset_folder);
std::filesystem::path replica_path(const std::filesystem::path& dataset_folder);
// Where the replica is built before it is moved over replica.sqlite.
std::filesystem::path replica_work_path(const std::filesystem::path& dataset_folder);
// Where the built copy is written compacted before it takes the work path.
std::filesystem::path replica_compact_path(const std::filesystem::path& dataset_folder);
std::filesystem::path vault_path(const std::filesystem::path& dataset_folder);
// Where a vault may be written before it is moved over vault.sqlite.
std::filesystem::path vault_work_path(const std::filesystem::path& dataset_folder);

// Opens a dataset's database file (the replica, the vault) read-only, without
// SQLite's mutex. A FIFO, socket or device of that name is refused as a file
// that cannot be opened ("unable to open database file"), never waited on.
Result<sql::Database> open_dataset_database(const std::filesystem::path& file);

}  // namespace kivo::store
