// Row counts of a replica's cells: how many rows of a table hold a text in
// one column, as `CAST(column AS TEXT) = text` compares them under the
// column's collation (a NULL cell holds nothing). A table's column compared
// as plain bytes (collation BINARY, a UTF-8 database) is counted whole in one
// pass on first use, and the counts are kept between calls per replica file
// identity under the rules of VaultCache. Any other collation, a view, a
// name the table lacks, a file the cache may not keep and counts beyond the
// cache's bound are counted by SQL on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "store/vault_cache.hpp"

namespace kivo::store {

// The counts kept by this process. 256 MiB: a column of a million distinct
// texts takes 96 MiB of table, plus its texts longer than 20 bytes (about
// 50 MiB more for 30-byte texts).
VaultCache& shared_row_count_cache();

// One call's counting on one open replica.
class RowCounter {
 public:
  // `items` is the replica's view in a cache, opened before `replica` was
  // (nothing: counts are kept nowhere).
  RowCounter(std::optional<FileItems> items, sql::Database& replica)
      : items_(std::move(items)), replica_(&replica) {}

  // For each text, the rows of `table` whose `column` holds it. With no
  // texts the count statement is prepared only, so that its errors still show.
  Result<std::vector<uint64_t>> count(const std::string& table, const std::string& column,
                                      const std::vector<std::string_view>& texts);
  // The same by one SQL statement over the table, kept nowhere.
  Result<std::vector<uint64_t>> count_by_sql(const std::string& table, const std::string& column,
                                             const std::vector<std::string_view>& texts);

 private:
  Result<bool> compares_bytes(const std::string& table, const std::string& column);

  std::optional<FileItems> items_;
  sql::Database* replica_;
  std::optional<bool> utf8_;  // the replica's text encoding is UTF-8
};

}  // namespace kivo::store
