// Rewriting of real values in the assistant's SQL into tokens.
// Every condition that compares a pseudonymized column with literals (=, ==,
// !=, <>, [NOT] IN, [NOT] LIKE, the column optionally inside up to three
// LOWER/UPPER/TRIM wrappers) becomes "ref IN (tokens)" or "ref NOT IN (...)";
// all other text is kept byte for byte. Pure text work: no database is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/pattern.hpp"
#include "store/vault.hpp"
#include "store/vault_cache.hpp"

namespace kivo::store {

enum class RewriteKind { Compare, InList, Like };

// The vault's columns as a rewriter sees them: every column key of the
// vault, and the values of those the rules name (all of them, or those a
// text can name).
class RewriterColumns {
 public:
  RewriterColumns() = default;
  // Every column of a map, each named. Implicit: a map is its own columns.
  RewriterColumns(ColumnValues columns);  // NOLINT(google-explicit-constructor)
  // `named` in key order, a part of `keys`.
  RewriterColumns(std::vector<std::string> keys, std::vector<NamedColumn> named);

  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<NamedColumn>& named() const { return named_; }
  // The values of a named column, or nullptr.
  const VaultColumn* find(std::string_view key) const;
  // True when the vault has no column values at all.
  bool empty() const { return keys_.empty(); }

 private:
  std::vector<std::string> keys_;
  std::vector<NamedColumn> named_;
  std::unordered_map<std::string, const VaultColumn*> index_;
};

struct Rewriter {
  Pattern literal;  // one SQL literal: a quoted string or a number
  std::vector<std::pair<RewriteKind, Pattern>> rules;  // in order of application
  RewriterColumns columns;
};

struct RewriteResult {
  std::string sql;
  uint64_t rewritten = 0;  // conditions replaced, refused LIKE conditions included
  uint64_t refused = 0;    // LIKE conditions not matched against real values
  bool operator==(const RewriteResult&) const = default;
};

// Builds the twelve rules (three nested wrappers first, a bare column last)
// for the keys of `columns`; none when it is empty.
// A column that a text cannot name changes nothing in its rewrite, so the
// columns of a vault that one text can name serve it as well as all.
Rewriter build_rewriter(RewriterColumns columns);

// Rewrites `sql`. Each LIKE pattern matched against real values lowers
// `lookups_left` by one; at 0, or for a pattern without a run of three
// letters or digits, the LIKE is refused and matches no token. Fails when a
// search hits a resource limit of the pattern engine ("the query is too
// complex to rewrite its values": a real value is never silently left
// unrewritten), when `sql` is not UTF-8, or when it holds every character
// that could mark a replacement; lookups taken before a failure stay taken.
Result<RewriteResult> rewrite_sql(const Rewriter& rewriter, std::string_view sql,
                                  uint64_t& lookups_left);
// As above, and sets `misses` to the number of distinct literals that the
// call's comparisons and IN lists hold against a pseudonymized column and
// that match none of its real values (one per column and comparable text).
Result<RewriteResult> rewrite_sql(const Rewriter& rewriter, std::string_view sql,
                                  uint64_t& lookups_left, uint64_t& misses);

}  // namespace kivo::store
