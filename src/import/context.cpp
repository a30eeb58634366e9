/*
 * Opens the original database for writing at the first call and returns that connection
 * afterwards; after a failure the next call tries again.
 */
#include "import/context.hpp"

namespace kivo::import {

Result<sql::Database*> ImportContext::original() {
  if (!original_) {
    auto db = dataset_.open_original(store::Access::Write);
    if (!db) return fail(std::move(db.error()));
    original_ = std::move(*db);
  }
  return &*original_;
}

}  // namespace kivo::import
