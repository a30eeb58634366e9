#include "server/resolve.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "store/meta.hpp"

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

}  // namespace kivo::server
