#include "server/resolve.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/sqlite.hpp"
#include "platform/files.hpp"
#include "store/meta.hpp"
#include "store/rewrite.hpp"

namespace kivo::server {

namespace {

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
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

// A vault cell read as text; the replica builder writes nothing else there.
Result<std::string> vault_text(const sql::Statement& row, int i) {
  if (row.column_type(i) != sql::Type::Text) {
    return fail(fmt::format("colvals.{} holds a value that is not text", row.column_name(i)));
  }
  return row.column_text_utf8(i);
}

// Every row of the vault's colvals, in the order SQLite returns them.
Result<store::ColumnValues> read_colvals(const Path& vault) {
  // Opened read-only: a vault removed since the existence test then fails
  // to open instead of being created again, empty.
  auto db = sql::Database::open(vault, sql::kReadOnly | sql::kNoMutex);
  if (!db) return fail(std::move(db.error()));
  auto rows = db->prepare("SELECT col, value, token FROM colvals");
  if (!rows) return fail(std::move(rows.error()));
  store::ColumnValues columns;
  while (true) {
    auto more = rows->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return columns;
    auto col = vault_text(*rows, 0);
    if (!col) return fail(std::move(col.error()));
    auto value = vault_text(*rows, 1);
    if (!value) return fail(std::move(value.error()));
    auto token = vault_text(*rows, 2);
    if (!token) return fail(std::move(token.error()));
    columns.add(*col, std::move(*value), std::move(*token));
  }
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
  if (!platform::entry_exists(folder / "meta.json")) return std::unexpected(unknown_dataset(id));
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

std::expected<std::string, RpcError> rewrite_query_values(LookupBudget& lookups_left,
                                                          const Path& dataset_folder,
                                                          std::string_view sql) {
  store::ColumnValues columns;
  const Path vault = dataset_folder / "vault.sqlite";
  if (platform::entry_exists(vault)) {
    auto read = read_colvals(vault);
    if (!read) return std::unexpected(internal_error(read.error()));
    columns = std::move(*read);
  }
  // Built before the lock: concurrent queries wait on each other only for
  // the rewrite itself.
  const store::Rewriter rewriter = store::build_rewriter(std::move(columns));

  auto held = lookups_left.lock();
  if (!held) return std::unexpected(poisoned_lock_error());
  auto rewritten = store::rewrite_sql(rewriter, sql, held->left());
  // An engine limit is a reported error, not a broken invariant: the guard
  // goes out of scope normally and the lock stays usable.
  if (!rewritten) return std::unexpected(internal_error(rewritten.error()));
  return std::move(rewritten->sql);
}

}  // namespace kivo::server
