// The vault, vault.sqlite: the one owner of its format. Table `tokens` pairs
// every token with its real value; table `colvals` holds, per pseudonymized
// column (its name lower-cased, without the table), each value and its token.
// The writer builds a new vault in one transaction, so a vault is whole or
// holds no tables. The readers open it read-only: a vault that vanished after
// the existence test is an error, never recreated empty, and a cell that is
// not valid UTF-8 text is an error too. VaultReader reads parts of a vault
// (its column names, one column, single tokens) from one snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/system.hpp"
#include "store/dataset_files.hpp"
#include "store/text_table.hpp"

namespace kivo::store {

struct ValueToken {
  std::string value;  // the real value, as stored
  std::string token;
  bool operator==(const ValueToken&) const = default;
};

// One column's (value, token) pairs in read order, kept in blocks that
// never move: a million pairs cost a few hundred allocations instead of two
// million, and no copy as the list grows. Move-only.
class ColumnPairs {
 public:
  struct Pair {
    std::string_view value;
    std::string_view token;
  };
  ColumnPairs() = default;
  explicit ColumnPairs(std::span<const ValueToken> pairs);

  void add(std::string_view value, std::string_view token);
  // Appends the pairs of `other`, in order, taking over its texts.
  void append(ColumnPairs&& other);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Pair operator[](size_t i) const {
    const Span& span = span_blocks_[i / kSpansPerBlock][i % kSpansPerBlock];
    return {{span.at, span.value_size}, {span.at + span.value_size, span.token_size}};
  }
  // The memory it holds, in bytes.
  size_t bytes() const { return bytes_ + texts_.bytes(); }

 private:
  static constexpr size_t kSpansPerBlock = size_t{1} << 14;
  // Span blocks after the first come eight at a time, in 2 MiB.
  static constexpr size_t kSpanBlocksAtOnce = 8;
  // A first text block of 64 KiB, then blocks of 2 MiB: a small column
  // stays small, and a large one takes huge pages from its second block on.
  // (Blocks in between would be faulted in a page at a time, which costs
  // about 12 us a page on a virtual machine: some 6 ms for each large column
  // or count box when they doubled from 64 KiB to 2 MiB.)
  static constexpr size_t kFirstTextBlock = size_t{64} << 10;
  static constexpr size_t kTextBlock = size_t{2} << 20;
  struct Span {
    const char* at;
    uint32_t value_size;
    uint32_t token_size;
  };
  Span& next_span();
  TextArena texts_ = TextArena::first_then(kFirstTextBlock, kTextBlock);
  std::vector<platform::LargeMemory> memory_;  // owns the span blocks below
  std::vector<Span*> span_blocks_;
  Span* spare_spans_ = nullptr;  // blocks allocated but not used yet
  size_t spare_span_blocks_ = 0;
  size_t size_ = 0;
  size_t bytes_ = 0;  // of the span blocks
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
  // The keys with their lists, in key order; this map is left empty.
  std::vector<std::pair<std::string, std::vector<ValueToken>>> release();

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> keys_;
  std::vector<std::vector<ValueToken>> lists_;  // parallel to keys_
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

// One colvals row: the column's name lower-cased, the real value, its token.
struct ColumnToken {
  std::string col;
  std::string value;
  std::string token;
  bool operator==(const ColumnToken&) const = default;
};

// Token -> real value.
using TokenValues = std::unordered_map<std::string, std::string>;

// Writes a new vault. create() deletes `file` when it exists (a failed delete
// is not reported: creating the tables then fails on the old ones), opens it,
// begins the transaction and creates the tables; commit() adds colvals' index
// before it ends the transaction. Rows are added in any order;
// nothing is visible before commit(), and a writer dropped uncommitted leaves
// a vault without tables. After a failed add, every later add and commit()
// fail with the same error: a vault is written whole or not at all.
// Move-only; one thread at a time.
class VaultWriter {
 public:
  static Result<VaultWriter> create(const std::filesystem::path& file);
  VaultWriter(VaultWriter&&) noexcept;
  VaultWriter& operator=(VaultWriter&&) noexcept;
  ~VaultWriter();

  // Rows in order, many to a statement. Their texts are bound without
  // copies: they need only stay in place during the call.
  using TokenRow = std::array<std::string_view, 2>;        // token, value
  using ColumnTokenRow = std::array<std::string_view, 3>;  // col, value, token
  Result<> add_tokens(std::span<const TokenRow> rows);
  Result<> add_column_tokens(std::span<const ColumnTokenRow> rows);
  Result<> commit();

 private:
  struct State;
  explicit VaultWriter(std::unique_ptr<State> state);
  Result<> noted(Result<> added);
  std::unique_ptr<State> state_;
};

// The whole vault in one call: `tokens` is a range of (real value, token)
// pairs, such as a map from value to token, written in its iteration order;
// then `colvals` in list order, a range of rows with the members of
// ColumnToken (or views of them).
// The texts are bound without copies, so the ranges give references to rows
// that stay in place, or rows of views.
template <class ValueTokenPairs, class ColumnRows = std::span<const ColumnToken>>
Result<> write_vault(const std::filesystem::path& file, const ValueTokenPairs& tokens,
                     const ColumnRows& colvals) {
  using ColumnRow = std::ranges::range_reference_t<const ColumnRows&>;
  static_assert(std::is_lvalue_reference_v<ColumnRow> ||
                std::is_same_v<decltype(std::declval<ColumnRow>().value), std::string_view>);
  static_assert(std::is_lvalue_reference_v<std::ranges::range_reference_t<const ValueTokenPairs&>>);
  auto writer = VaultWriter::create(file);
  if (!writer) return std::unexpected(std::move(writer.error()));
  constexpr size_t kRows = 256;
  std::vector<VaultWriter::TokenRow> token_rows;
  token_rows.reserve(kRows);
  for (const auto& [value, token] : tokens) {
    token_rows.push_back({token, value});
    if (token_rows.size() < kRows) continue;
    auto added = writer->add_tokens(token_rows);
    if (!added) return added;
    token_rows.clear();
  }
  if (auto added = writer->add_tokens(token_rows); !added) return added;
  std::vector<VaultWriter::ColumnTokenRow> column_rows;
  column_rows.reserve(kRows);
  for (const auto& row : colvals) {
    column_rows.push_back({row.col, row.value, row.token});
    if (column_rows.size() < kRows) continue;
    auto added = writer->add_column_tokens(column_rows);
    if (!added) return added;
    column_rows.clear();
  }
  if (auto added = writer->add_column_tokens(column_rows); !added) return added;
  return writer->commit();
}

// Every row of colvals, grouped by col as stored, in the order read.
Result<ColumnValues> read_column_values(const std::filesystem::path& vault);
// Every row of tokens.
Result<TokenValues> read_token_values(const std::filesystem::path& vault);
// The values of tokens, read as text in row order, for counting what is
// still readable: a value that is not valid UTF-8 is skipped, and a failing
// step ends the list with what was read. Fails when the vault cannot be
// opened (it is never created) or its tokens table cannot be read.
Result<std::vector<std::string>> read_token_value_texts(const std::filesystem::path& vault);

// Reads parts of one vault, all from the version of the file it saw first:
// a vault replaced meanwhile is read whole from the old or the new file,
// never mixed. The messages are those of the whole-vault readers. Move-only;
// one thread at a time.
class VaultReader {
 public:
  // How the file's pages reach the reader. Mapped, they cost no system call
  // each, which suits lookups all over the file; but every page read counts
  // in the process's resident memory while the reader lives, which for a
  // pass over a whole table of a large vault is hundreds of MB. Copied, they
  // pass through the connection's small page cache.
  enum class Pages { Mapped, Copied };
  static Result<VaultReader> open(const std::filesystem::path& vault, Pages pages = Pages::Mapped);
  VaultReader(VaultReader&&) noexcept;
  VaultReader& operator=(VaultReader&&) noexcept;
  ~VaultReader();

  // The distinct col texts of colvals, in the order of their first row.
  Result<std::vector<std::string>> column_keys();
  // The (value, token) pairs of one col text, in the order of the rows.
  Result<ColumnPairs> column(std::string_view key);
  // The lowest and highest rowid of the rows of one col text; nothing when
  // it has none.
  Result<std::optional<sql::RowidRange>> column_rowids(std::string_view key);
  // column(key) of the rows whose rowid lies in `rows` alone.
  Result<ColumnPairs> column(std::string_view key, sql::RowidRange rows);
  // The keys as column_keys() gives them, with the pairs of those `wanted`
  // picks, from one pass over colvals: cheaper than column_keys() and a
  // read of each column when columns are large. Fails as those calls would,
  // the columns read in key order.
  struct Scan {
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, ColumnPairs>> columns;  // in key order
  };
  Result<Scan> scan(const std::function<bool(std::string_view key)>& wanted);
  // scan() of the rows whose rowid lies in `rows` alone.
  Result<Scan> scan(const std::function<bool(std::string_view key)>& wanted, sql::RowidRange rows);
  // The lowest and highest rowid of colvals; nothing when it has no rows.
  Result<std::optional<sql::RowidRange>> rowids();
  // Every row of colvals whose rowid lies in `rows`, in rowid order, handed
  // to `each` with its rowid; the views are valid during the call. Fails on
  // the first cell that is not UTF-8 text (its message may differ from the
  // one scan() gives for the same damage).
  using EachRow = std::function<void(int64_t rowid, std::string_view col, std::string_view value,
                                     std::string_view token)>;
  Result<> each_row(sql::RowidRange rows, const EachRow& each);
  // The colvals row of `rowid`, or nothing.
  Result<std::optional<ColumnToken>> row(int64_t rowid);
  // The real value of `token` in tokens (exact text), or nothing.
  Result<std::optional<std::string>> token_value(std::string_view token);
  // The same without a copy: the view is valid until the reader's next call.
  Result<std::optional<std::string_view>> token_value_view(std::string_view token);
  // The largest rowid of tokens, which its rows cannot outnumber (0 when it
  // is empty): enough to weigh a pass over the table against searches.
  Result<int64_t> token_rows_bound();
  // What token_value() gives for each of `tokens` (distinct texts in byte
  // order, each with a number of the caller's), read in one pass over the
  // tokens key and one over its rows instead of a search each: far cheaper
  // when they are a large share of the table. `found(number, value)` gets
  // each one that is a token (any other is none), in no particular order,
  // the view valid during the call; the result is the error of the first
  // in byte order whose value is damaged, as its search reports it (found()
  // may have seen later ones). Nothing when the pass cannot promise the
  // searches' answers (a table laid out other than the writer lays it out)
  // or meets any fault on its way; the caller then drops what found() got
  // and searches one by one, which answers and fails as it always did.
  using Numbered = std::pair<std::string_view, uint32_t>;
  using Found = std::function<void(uint32_t number, std::string_view value)>;
  std::optional<Result<>> token_values(std::span<const Numbered> tokens, const Found& found);
  // token_values() read in parts at once, part i on readers[i] (readers of
  // one version of one file, at most one part per text): the parts take
  // pieces of the work as they are free, each piece the keys of a slice of
  // `tokens`, then the rows of a slice of the rowids found. The same answers
  // and the same first error as the one pass, and nothing where any piece
  // cannot vouch for its answers. `found` also gets the part that read the
  // value; the parts call it at once, each from a thread of its own.
  using FoundInPart = std::function<void(size_t part, uint32_t number, std::string_view value)>;
  static std::optional<Result<>> token_values(std::span<VaultReader* const> readers,
                                              std::span<const Numbered> tokens,
                                              const FoundInPart& found);

 private:
  struct State;
  explicit VaultReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The same for a dataset folder: empty when it holds no vault.sqlite (a
// failing existence test counts as absent).
Result<ColumnValues> dataset_column_values(const std::filesystem::path& dataset_folder);
Result<TokenValues> dataset_token_values(const std::filesystem::path& dataset_folder);

}  // namespace kivo::store
