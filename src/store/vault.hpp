// Reading a dataset's vault.sqlite: the tokens of each pseudonymized column
// (colvals) and the real value behind every token (tokens).
// The vault is opened read-only, so a vault that vanished after the existence
// test is reported as an error and never recreated empty; a cell that is not
// valid UTF-8 text is an error too. Nothing is cached between calls.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "store/rewrite.hpp"

namespace kivo::store {

// Token -> real value.
using TokenValues = std::unordered_map<std::string, std::string>;

// The vault's file in a dataset folder.
std::filesystem::path vault_path(const std::filesystem::path& dataset_folder);

// Every row of colvals, grouped by col as stored, in the order read.
Result<ColumnValues> read_column_values(const std::filesystem::path& vault);
// Every row of tokens.
Result<TokenValues> read_token_values(const std::filesystem::path& vault);

// The same for a dataset folder: empty when it holds no vault.sqlite (a
// failing existence test counts as absent).
Result<ColumnValues> dataset_column_values(const std::filesystem::path& dataset_folder);
Result<TokenValues> dataset_token_values(const std::filesystem::path& dataset_folder);

}  // namespace kivo::store
