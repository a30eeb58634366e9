// Column detection: which columns of a dataset's original.sqlite hold
// identifiers, of which kind, and which hold free text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "store/dataset.hpp"
#include "store/meta.hpp"

namespace kivo::detect {

// One identifier column.
struct Detection {
  std::string table;
  std::string column;
  std::string kind;    // lower-case identifier kind ("email", "name" ...)
  double score = 0;    // 0 to 1, three decimals; 1 for declared and key-matched columns
  uint64_t count = 0;  // distinct values sampled
  bool operator==(const Detection&) const = default;
};

// The identifier columns of `dataset`, read from its original.sqlite (which
// must exist) as its Meta lists the tables: first the declared and
// classified ones in the order of the tables and their columns, then those
// found by matching key values. A dataset without tables gives an empty
// list. Writes nothing.
Result<std::vector<Detection>> detect_identifier_columns(const store::Dataset& dataset);

// The free-text columns, on `original` as `meta` lists the tables: the
// columns outside the identifier ones whose sampled values read as free
// text, and the subject and body of the messages of a mail import (whose
// sender's address the import declared an identifier) however short, in the
// order of the tables and their columns. A column holding a blob is none.
// Writes nothing.
Result<std::vector<store::Column>> find_text_columns(sql::Database& original,
                                                     const store::Meta& meta);

// True when a column's sampled values read as free text: at least 30% of them
// split at white space into three or more words, or they average at least 40
// characters. False for no values. The values are taken untrimmed.
bool is_free_text(std::span<const std::string> values);

// The statement that samples a column: at most `limit` distinct values as
// text, neither NULL nor blank (empty after TRIM).
std::string sample_query(std::string_view table, std::string_view column, size_t limit);

// True when a cell of the column holds a blob. Such a column is neither an
// identifier column nor free text: its cells are copied as they are.
Result<bool> holds_blob(sql::Database& db, std::string_view table, std::string_view column);

}  // namespace kivo::detect
