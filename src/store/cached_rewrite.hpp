// The rewriter for one SQL text on a dataset, from the vault columns kept in
// memory between calls: only the columns whose key the text can name are
// read, and a text that names none reads no column at all. Its rewrite is
// byte for byte the one of a rewriter built from the whole vault.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/rewrite.hpp"
#include "store/vault_cache.hpp"

namespace kivo::store {

// The keys, in their order, that a rule could match somewhere in `sql`: a
// key the rules' case-insensitive matching cannot find in the text, followed
// by an operator of the rules, compares no column there. A superset: a key
// is kept when in doubt.
std::vector<std::string> keys_named_in(const std::vector<std::string>& keys, std::string_view sql);

// The rewriter for `sql` on the dataset in `dataset_folder`: rules for the
// named columns, from `cache`; no keys when the folder holds no vault.sqlite.
// The errors are those of reading the vault.
Result<Rewriter> load_rewriter(VaultCache& cache, const std::filesystem::path& dataset_folder,
                               std::string_view sql);

}  // namespace kivo::store
