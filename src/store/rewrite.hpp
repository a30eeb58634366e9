// Rewriting of real values in the assistant's SQL into tokens.
// Every condition that compares a pseudonymized column with literals (=, ==,
// !=, <>, [NOT] IN, [NOT] LIKE, the column optionally inside up to three
// LOWER/UPPER/TRIM wrappers) becomes "ref IN (tokens)" or "ref NOT IN (...)";
// all other text is kept byte for byte. Pure text work: no database is read.
#pragma once

#include <cstddef>
#include <cstdint>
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

namespace kivo::store {

enum class RewriteKind { Compare, InList, Like };

struct Rewriter {
  Pattern literal;  // one SQL literal: a quoted string or a number
  std::vector<std::pair<RewriteKind, Pattern>> rules;  // in order of application
  ColumnValues columns;
};

struct RewriteResult {
  std::string sql;
  uint64_t rewritten = 0;  // conditions replaced, refused LIKE conditions included
  uint64_t refused = 0;    // LIKE conditions not matched against real values
  bool operator==(const RewriteResult&) const = default;
};

// Builds the twelve rules (three nested wrappers first, a bare column last)
// for the keys of `columns`; none when it is empty.
Rewriter build_rewriter(ColumnValues columns);

// Rewrites `sql`. Each LIKE pattern matched against real values lowers
// `lookups_left` by one; at 0, or for a pattern without a run of three
// letters or digits, the LIKE is refused and matches no token. Fails when a
// search hits a resource limit of the pattern engine ("the query is too
// complex to rewrite its values": a real value is never silently left
// unrewritten), when `sql` is not UTF-8, or when it holds every character
// that could mark a replacement; lookups taken before a failure stay taken.
Result<RewriteResult> rewrite_sql(const Rewriter& rewriter, std::string_view sql,
                                  uint64_t& lookups_left);

// The hashed set of wanted texts (trimmed, lower-cased).
using WantedTexts = std::unordered_set<std::string>;

// One column's pairs by the form comparisons see (trimmed of white space,
// lower-cased). Built once per column per rewrite, so that a query with many
// conditions costs one pass over the column, not one per condition.
class ComparableIndex {
 public:
  // `pairs` must outlive the index.
  explicit ComparableIndex(std::span<const ValueToken> pairs);
  // The tokens of the pairs whose value is in `wanted`, in list order.
  std::vector<std::string_view> tokens(const WantedTexts& wanted) const;

 private:
  std::span<const ValueToken> pairs_;
  std::unordered_map<std::string, std::vector<size_t>> positions_;
};

}  // namespace kivo::store
