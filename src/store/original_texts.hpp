// The text a free-text cell held before the build rewrote it. The replica's
// free-text columns (meta.json's text_columns) are indexed on first need by
// their rewritten texts, each to the rows that hold it; the index is kept in
// the vault cache under the replica file's identity, and the original texts
// are read from original.sqlite when asked for. A rewritten text gives back
// an original only when every row that holds it held that same original;
// where it stands for several, or for none, the caller restores its tokens
// one by one. Only rewritten texts that hold a token-shaped stretch (also
// one glued to letters) are indexed, since any other text came through the
// build unchanged; a text that is a token as a whole stands for its vault
// value and is not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/vault_cache.hpp"

namespace kivo::store {

// Where the rows of one rewritten text are: sorted by the text's hash.
class RewrittenIndex {
 public:
  struct Row {
    uint64_t hash;
    uint32_t column;  // into columns()
    int64_t rowid;
  };
  struct Column {
    std::string table;
    std::string name;
    std::string rowid;  // the name that reads the table's rowid
  };
  // `parts`: the rows, in any order, in any number of parts.
  RewrittenIndex(std::vector<Column> columns, std::vector<std::vector<Row>> parts);
  const std::vector<Column>& columns() const { return columns_; }
  // The hash the rows are sorted by.
  static uint64_t hash(std::string_view text);
  // The rows whose rewritten text has the hash `hash`.
  std::span<const Row> rows_of(uint64_t hash) const;
  bool empty() const { return rows_.empty(); }
  size_t bytes() const;

 private:
  size_t run_of(uint64_t hash) const { return bits_ == 0 ? 0 : hash >> (64 - bits_); }

  std::vector<Column> columns_;
  std::vector<Row> rows_;  // by hash, then column and rowid
  // The rows come in runs of hashes with equal top `bits_` bits, run r
  // from rows_[starts_[r]] to before rows_[starts_[r + 1]]: a few rows
  // each, so a lookup reads one run instead of searching all the rows.
  unsigned bits_ = 0;
  std::vector<size_t> starts_;
};

// One call's reading of a dataset's original texts.
class OriginalTexts {
 public:
  // Nothing when the dataset has no replica or meta.json cannot be read:
  // then no text has an original to give back.
  static std::optional<OriginalTexts> open(VaultCache& cache,
                                           const std::filesystem::path& dataset_folder);

  // The original of the rewritten text `text`, when one original alone
  // stands behind it; nothing otherwise, and when what is needed cannot be
  // read. `text` must be valid UTF-8.
  std::optional<std::string> original_of(std::string_view text) const;
  // The same for each of `texts`, whose RewrittenIndex::hash are `hashes`,
  // looked up in parts at once when they are many: `originals` parallel to
  // `texts`, viewing `texts` of the result.
  struct Found {
    std::vector<std::string> texts;
    std::vector<std::optional<std::string_view>> originals;
  };
  Found originals_of(std::span<const std::string_view> texts,
                     std::span<const uint64_t> hashes) const;

 private:
  class Reader;
  OriginalTexts(std::filesystem::path original, std::shared_ptr<const RewrittenIndex> index)
      : original_(std::move(original)), index_(std::move(index)) {}

  std::filesystem::path original_;
  std::shared_ptr<const RewrittenIndex> index_;
};

// True when `original` can be the text that the build rewrote into
// `rewritten`: the text around its token-shaped words stands in `original`
// as it is, in the same order, and nothing else does.
bool could_be_rewritten_from(std::string_view rewritten, std::string_view original);

}  // namespace kivo::store
