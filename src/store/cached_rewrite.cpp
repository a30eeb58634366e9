#include "store/cached_rewrite.hpp"

#include <utility>

#include "base/pattern.hpp"
#include "store/dataset_files.hpp"

namespace kivo::store {

std::vector<std::string> keys_named_in(const std::vector<std::string>& keys, std::string_view sql) {
  auto subject = Subject::check(sql);
  // Not text: the rewrite itself refuses it, whatever the keys.
  if (!subject) return keys;
  std::vector<std::string> named;
  for (const std::string& key : keys) {
    // The rules' own engine and case-insensitivity, which pairs characters
    // beyond ASCII too (the Kelvin sign with "k", the long s with "s").
    const Pattern alone = Pattern::fixed("(?i)" + Pattern::escape(key));
    auto found = alone.search(*subject);
    if (!found || *found) named.push_back(key);
  }
  return named;
}

Result<Rewriter> load_rewriter(VaultCache& cache, const std::filesystem::path& dataset_folder,
                               std::string_view sql) {
  auto snapshot = VaultSnapshot::open(cache, vault_path(dataset_folder));
  if (!snapshot) return build_rewriter(ColumnValues());
  auto keys = snapshot->keys();
  if (!keys) return fail(keys.error());
  std::vector<NamedColumn> columns;
  for (std::string& key : keys_named_in(**keys, sql)) {
    auto column = snapshot->column(key);
    if (!column) return fail(column.error());
    columns.emplace_back(std::move(key), std::move(*column));
  }
  return build_rewriter(RewriterColumns(**keys, std::move(columns)));
}

}  // namespace kivo::store
