#include "server/tool_support.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/ascii.hpp"
#include "platform/files.hpp"
#include "store/cached_rewrite.hpp"
#include "store/dataset_files.hpp"
#include "store/meta.hpp"
#include "store/rewrite.hpp"

namespace kivo::server {

namespace {

bool is_id_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_';
}

bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

RpcError unknown_dataset(std::string_view id) {
  return internal_error(Error(fmt::format("unknown dataset '{}'", id)));
}

}  // namespace

RpcError internal_error(const Error& error) {
  return RpcError{kInternalError, error.message()};
}

RpcError poisoned_lock_error() {
  return RpcError{kInternalError, "poisoned lock: another task failed inside"};
}

std::expected<Path, RpcError> open_dataset(std::string_view id) {
  // Checked before `id` touches a path: "..", separators and the like never pass.
  if (!valid_id(id)) return std::unexpected(unknown_dataset(id));
  Path folder = store::data_folder() / std::string(id);
  if (!platform::entry_exists(store::meta_path(folder)))
    return std::unexpected(unknown_dataset(id));
  auto meta = store::load_meta(folder);
  if (!meta) return std::unexpected(internal_error(meta.error()));
  if (!meta->ready) {
    return std::unexpected(RpcError{
        kInternalError,
        fmt::format("dataset '{}' is not prepared yet: the user must open Kivo, Data, and press "
                    "Prepare",
                    id)});
  }
  return folder;
}

std::expected<std::string, ToolAnswer> rewrite_query_values(LookupBudget& lookups_left,
                                                            const Path& dataset_folder,
                                                            std::string_view sql) {
  // Read-only: a vault removed since its existence test is an error, never
  // created again empty. Only the columns the text can name are read, and
  // those kept from earlier calls on the same vault file are not read again.
  auto rewriter = store::load_rewriter(store::shared_vault_cache(), dataset_folder, sql);
  if (!rewriter) return std::unexpected(internal_error(rewriter.error()));
  // Built before the lock: concurrent queries wait on each other only for
  // the rewrite itself.

  bool refused = false;
  auto rewritten = lookups_left.with_lock([&](LookupBudget::Guard& held) {
    uint64_t misses = 0;
    auto done = store::rewrite_sql(*rewriter, sql, held.left(), misses);
    if (done) refused = held.refuse_misses(misses);
    return done;
  });
  if (!rewritten) return std::unexpected(poisoned_lock_error());
  // An engine limit is a reported error, not a broken invariant: the guard
  // goes out of scope normally and the lock stays usable.
  if (!*rewritten) return std::unexpected(internal_error(rewritten->error()));
  if (refused) {
    return std::unexpected(CallToolResult{fmt::format("Error: {}", kTooManyGuesses), true});
  }
  return std::move((*rewritten)->sql);
}

}  // namespace kivo::server
