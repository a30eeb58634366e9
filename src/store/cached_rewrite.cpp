#include "store/cached_rewrite.hpp"

#include <functional>
#include <utility>

#include "base/pattern.hpp"
#include "store/dataset_files.hpp"
#include "store/token_finder.hpp"

namespace kivo::store {

namespace {

// Whether a rule could match `key` somewhere in the text: the key followed
// by what every rule takes between the column and its operator (a closing
// quote or bracket, closing wrappers, white space) and an operator of the
// rules, in the rules' own engine and case-insensitivity, which pairs
// characters beyond ASCII too (the Kelvin sign with "k", the long s with
// "s"). A column that is only selected or sorted by names nothing: its pairs
// are never read. A text that is not UTF-8 names every key: the rewrite
// itself refuses it, whatever the keys.
bool names_key(const Result<Subject>& subject, std::string_view key) {
  if (!subject) return true;
  const Pattern alone =
      Pattern::fixed("(?i)" + Pattern::escape(key) +
                     R"re(["`\]]?(?:\s*\)){0,3}\s*(?:==|!=|<>|=|NOT\s+IN|IN|NOT\s+LIKE|LIKE))re");
  auto found = alone.search(*subject);
  return !found || *found;
}

}  // namespace

std::vector<std::string> keys_named_in(const std::vector<std::string>& keys, std::string_view sql) {
  const auto subject = Subject::check(sql);
  std::vector<std::string> named;
  for (const std::string& key : keys) {
    if (names_key(subject, key)) named.push_back(key);
  }
  return named;
}

Result<Rewriter> load_rewriter(VaultCache& cache, const std::filesystem::path& dataset_folder,
                               std::string_view sql) {
  auto snapshot = VaultSnapshot::open(cache, vault_path(dataset_folder));
  if (!snapshot) return build_rewriter(ColumnValues());
  const auto subject = Subject::check(sql);
  const std::function<bool(std::string_view)> named = [&](std::string_view key) {
    return names_key(subject, key);
  };
  // The first pass over a large vault builds the token finder as well, so
  // that a first similarity search after it makes none.
  read_ahead_with_token_finder(*snapshot, named);
  auto read = snapshot->columns(named);
  if (!read) return fail(read.error());
  return build_rewriter(RewriterColumns(*read->keys, std::move(read->picked)));
}

}  // namespace kivo::store
