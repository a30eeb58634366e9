// What the tool bodies share: the dataset id turned into a prepared dataset's
// folder, failures turned into JSON-RPC errors (-32603, outermost message
// only), and the rewrite of real values in the assistant's SQL into tokens,
// which holds the lookup budget's lock for the rewrite alone.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/data_server.hpp"

namespace kivo::server {

using Path = std::filesystem::path;

// The folder of the prepared dataset `id`. The id is checked against its
// character set (ASCII letters, digits, "-", "_") before any path is built,
// so no id leads out of the data folder.
std::expected<Path, RpcError> open_dataset(std::string_view id);

// -32603 with the error's outermost message.
RpcError internal_error(const Error& error);

// -32603 for a lookup budget whose lock is poisoned.
RpcError poisoned_lock_error();

// `sql` with its comparisons of pseudonymized columns against real values
// replaced by comparisons with tokens, read from the dataset's vault (none
// when it has no vault.sqlite). Only the rewrite runs under the budget's lock.
// Fails with an RpcError, or with the tool answer "Error: " kTooManyGuesses
// when the call compares too many values that match nothing (see
// LookupBudget): such a query must not run.
std::expected<std::string, ToolAnswer> rewrite_query_values(LookupBudget& lookups_left,
                                                            const Path& dataset_folder,
                                                            std::string_view sql);

}  // namespace kivo::server
