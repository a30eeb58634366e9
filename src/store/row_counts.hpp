// Row counts of a replica's cells: how many rows of a table hold a text in
// one column, as `CAST(column AS TEXT) = text` compares them under the
// column's collation (a NULL cell holds nothing). A table's column compared
// as plain bytes (collation BINARY, a UTF-8 database) is counted whole on
// first use (a large table in parts read at once, which together count what
// one pass counts), and the counts are kept between calls per replica file
// identity under the rules of VaultCache. Any other collation, a view, a
// name the table lacks and a file the cache may not keep are counted by SQL
// on every call; so is a column whose counts outgrew the cache's bound, which
// is remembered per file version as long as the cache keeps that note.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

class SplitCounts;

// How a large table is counted whole: in `most` parts at once, its rows
// read split by rowid and counted split by text, from `from_rows` rowids on.
struct CountingParts {
  size_t from_rows = size_t{1} << 16;
  size_t most = 4;
};

// One call's counting on one open replica.
class RowCounter {
 public:
  // Another connection to the replica's file, for one part of a count.
  using OpenReplica = std::function<Result<sql::Database>()>;

  // `items` is the replica's view in a cache, opened before `replica` was
  // (nothing: counts are kept nowhere). Without `open_more` a table is
  // counted whole in one pass.
  RowCounter(std::optional<FileItems> items, sql::Database& replica, OpenReplica open_more = {},
             CountingParts parts = {})
      : items_(std::move(items)),
        replica_(&replica),
        open_more_(std::move(open_more)),
        split_(parts) {}

  // For each text, the rows of `table` whose `column` holds it. With no
  // texts the count statement is prepared only, so that its errors still show.
  Result<std::vector<uint64_t>> count(const std::string& table, const std::string& column,
                                      const std::vector<std::string_view>& texts);
  // Counts the column whole and keeps the counts where count() would, so
  // that a later count() finds them; does nothing where count() would count
  // by SQL. An error is left for count() to meet again: this one decides
  // nothing.
  void count_ahead(const std::string& table, const std::string& column);
  // False when count() will not count the column whole: its counts are
  // kept, it is known to outgrow the bound, or counts of the file may not
  // be kept.
  bool may_count_whole(const std::string& table, const std::string& column) const;
  // The same by one SQL statement over the table, kept nowhere.
  Result<std::vector<uint64_t>> count_by_sql(const std::string& table, const std::string& column,
                                             const std::vector<std::string_view>& texts);
  // count_by_sql() of a large table split by rowid into parts counted at
  // once, for a few texts of a column whose counts would cost too much to
  // keep; one statement where the parts cannot vouch for their sums (no
  // counts kept of the file, a table without a rowid, any fault).
  Result<std::vector<uint64_t>> count_apart(const std::string& table, const std::string& column,
                                            const std::vector<std::string_view>& texts);

 private:
  // The column's counts, found kept or counted whole and kept; nullptr when
  // it is to be counted by SQL.
  Result<std::shared_ptr<const SplitCounts>> kept_counts(const std::string& table,
                                                         const std::string& column);
  static std::string counts_item(const std::string& table, const std::string& column);
  static std::string beyond_bound_item(const std::string& table, const std::string& column);
  // The whole column's counts from parts read at once; nullptr when they
  // outgrow the cache's bound, nothing when the parts cannot tell.
  std::optional<std::shared_ptr<SplitCounts>> count_in_parts(const std::string& table,
                                                             const std::string& column);

  std::optional<FileItems> items_;
  sql::Database* replica_;
  OpenReplica open_more_;
  CountingParts split_;
};

}  // namespace kivo::store
