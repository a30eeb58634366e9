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

namespace kivo::store {

struct ValueToken {
  std::string value;  // the real value, as stored
  std::string token;
  bool operator==(const ValueToken&) const = default;
};

// Lower-cased column name -> that column's (value, token) pairs in read
// order. Keys iterate in the order they were first added.
class ColumnValues {
 public:
  // Appends a pair to the list of `column`, starting the list when new.
  void add(std::string_view column, std::string value, std::string token);
  // The list of `column`, or nullptr.
  const std::vector<ValueToken>* find(std::string_view column) const;
  const std::vector<std::string>& keys() const { return keys_; }
  bool empty() const { return keys_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> keys_;
  std::vector<std::vector<ValueToken>> lists_;  // parallel to keys_
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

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
