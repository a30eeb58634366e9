// An identifier column's distinct values, in the order the identifier pass
// numbers them: the rows of
//   SELECT DISTINCT CAST(c AS TEXT) FROM t WHERE c IS NOT NULL ORDER BY 1
// read_distinct_in_parts gives exactly those rows without SQLite's sorter,
// where that query compares texts as bytes: a rowid table's column declared
// with collation BINARY, in a UTF-8 database, every cell valid UTF-8. Anywhere
// else, and on any failure or stop, it gives nothing: the caller then runs
// the query itself, which meets and reports whatever failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "store/meta.hpp"

namespace kivo::pseudo {

// Bytes `at` to `at` + 8 of `text` as one big-endian number, zeros past its
// end. Such numbers compare as the bytes do (SQLite's BINARY order): sort
// keys kept beside texts, so that most comparisons need not read the texts.
inline uint64_t word_at(std::string_view text, size_t at) {
  uint64_t word = 0;
  for (size_t i = at; i < at + 8; ++i)
    word = (word << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return word;
}

// The query above for the column.
std::string distinct_values_query(const store::Column& c);

// A column's values read in parts: each part's distinct texts sorted by
// their bytes, merged as they are handed out.
class DistinctValues {
 public:
  struct Part;
  explicit DistinctValues(std::vector<std::unique_ptr<Part>> parts);
  DistinctValues(DistinctValues&&) noexcept;
  DistinctValues& operator=(DistinctValues&&) noexcept;
  ~DistinctValues();

  // Each value once, in the query's order; the view is valid during the call.
  void each(const std::function<void(std::string_view)>& take) const;
  // At least as many values, and bytes of their texts, as each() hands out
  // (a value held by several parts counts once in each): room to reserve.
  size_t count_bound() const;
  size_t bytes_bound() const;

 private:
  std::vector<std::unique_ptr<Part>> parts_;
};

// The query's rows, read in as many parts as `parts` holds connections (at
// least one), each an open connection to the same database used by one
// thread; they are all opened before the call, so no thread depends on when
// it starts.
std::optional<DistinctValues> read_distinct_in_parts(std::span<sql::Database> parts,
                                                     const store::Column& c,
                                                     std::stop_token stop = {}) noexcept;

}  // namespace kivo::pseudo
