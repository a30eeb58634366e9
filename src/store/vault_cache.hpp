// Vault columns kept in memory between calls. An entry is keyed by the vault
// file's identity (device, inode, size, modification time) and the column
// key: a vault that a new build replaced gets a new identity, is read afresh,
// and the old file's entries are dropped. A file changed within the last
// second is read but not kept, since file times are coarse (a few
// milliseconds): a change in the same tick would keep the identity. The memory is bounded; past the
// bound the least recently used entries go. Entries are read-only and shared
// between threads; what a caller holds stays valid after the cache drops it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "store/text_table.hpp"
#include "store/vault.hpp"

namespace kivo::store {

// A text as comparisons see it: trimmed of white space and lower-cased.
std::string comparable(std::string_view text);

// The hashed set of wanted texts (comparable forms).
using WantedTexts = std::unordered_set<std::string>;

// One column's pairs by their comparable form, so that a comparison costs a
// lookup per wanted text instead of a pass over the column.
class ComparableIndex {
 public:
  // `pairs` must outlive the index.
  explicit ComparableIndex(const ColumnPairs& pairs);
  // The tokens of the pairs whose value is in `wanted`, in list order.
  std::vector<std::string_view> tokens(const WantedTexts& wanted) const;
  // True when some pair's value has the comparable form `text`.
  bool holds(const std::string& text) const;
  size_t bytes() const { return size_ * sizeof(Entry); }

 private:
  struct Entry {
    uint64_t hash;
    uint32_t position;
  };
  // Calls `found` with the position of each pair whose comparable form is
  // `text` until it returns false.
  template <class Found>
  void each_position(const std::string& text, Found found) const;
  const ColumnPairs* pairs_;
  size_t size_;
  platform::LargeMemory memory_;
  Entry* entries_;  // size_ of them in memory_, by hash, then position
};

// One column's values as similarity scoring sees them: lower-cased, with
// their length in characters, and whether a pair is the first of its token.
// Only the lowered texts that differ from their values are held; the others
// are the pairs' own values, valid as long as the pairs.
struct LoweredValues {
  // Marks in `chars` a pair whose lowered text differs from its value.
  static constexpr uint32_t kChanged = uint32_t{1} << 31;
  std::span<const uint32_t> chars;  // parallel to the pairs, with kChanged
  std::span<const bool> first_of_token;
  std::vector<std::string_view> changed;  // the lowered texts that differ, in pair order
  size_t characters(size_t i) const { return chars[i] & ~kChanged; }
  size_t bytes() const;

  // The lowered texts of the pairs, read in order from pair `from` on.
  class Reader {
   public:
    Reader(const LoweredValues& forms, const ColumnPairs& pairs, size_t from);
    // The lowered text of the next pair (of `from`, at first).
    std::string_view next() {
      const size_t i = at_++;
      return (forms_->chars[i] & kChanged) ? forms_->changed[changed_++] : (*pairs_)[i].value;
    }

   private:
    const LoweredValues* forms_;
    const ColumnPairs* pairs_;
    size_t at_;
    size_t changed_;  // of the pair at at_ or after it
  };

  platform::LargeMemory memory;  // holds the two arrays
  std::vector<TextArena> texts;  // holds the lowered texts that differ from the values
};
LoweredValues lower_values(const ColumnPairs& pairs);

// One column of a vault, with the forms built from it on first use.
class VaultColumn {
 public:
  explicit VaultColumn(ColumnPairs pairs);
  explicit VaultColumn(std::span<const ValueToken> pairs) : VaultColumn(ColumnPairs(pairs)) {}
  const ColumnPairs& pairs() const { return pairs_; }
  const ComparableIndex& comparable() const;
  const LoweredValues& lowered() const;
  // The memory it holds now, estimated.
  size_t bytes() const;

 private:
  ColumnPairs pairs_;
  mutable std::atomic<size_t> form_bytes_{0};  // of the forms built so far
  mutable std::once_flag comparable_once_;
  mutable std::unique_ptr<const ComparableIndex> comparable_;
  mutable std::once_flag lowered_once_;
  mutable std::unique_ptr<const LoweredValues> lowered_;
};

using ColumnKeys = std::vector<std::string>;

// A column key with its values.
using NamedColumn = std::pair<std::string, std::shared_ptr<const VaultColumn>>;

class VaultCache {
 public:
  // 512 MiB: a vault of a million values with the compared forms of its
  // largest column takes about a third of it.
  static constexpr size_t kDefaultBytes = size_t{512} << 20;
  explicit VaultCache(size_t max_bytes = kDefaultBytes) : max_bytes_(max_bytes) {}

  // Estimated bytes held now, and the number of entries.
  size_t bytes() const;
  size_t entries() const;
  size_t max_bytes() const { return max_bytes_; }

 private:
  friend class FileItems;
  struct Entry {
    std::string key;
    std::shared_ptr<const void> value;
    std::function<size_t()> bytes;
  };
  std::shared_ptr<const void> find(const std::filesystem::path& vault,
                                   const platform::FileIdentity& identity, std::string_view item);
  void insert(const std::filesystem::path& vault, const platform::FileIdentity& identity,
              std::string_view item, std::shared_ptr<const void> value,
              std::function<size_t()> bytes);
  void trim();  // under mutex_

  size_t max_bytes_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  // The identity of the entries kept per vault path.
  std::unordered_map<std::string, platform::FileIdentity> current_;
};

// The cache shared by the calls of this process.
VaultCache& shared_vault_cache();

// One call's view of what a cache keeps of one file (a vault, or another
// file that a build replaces whole): what it finds and keeps belongs to the
// file's identity at open(), so open it before the file is read. An item
// read while the file changed is not kept.
class FileItems {
 public:
  // Nothing when the file's attributes cannot be read (it is absent).
  static std::optional<FileItems> open(VaultCache& cache, const std::filesystem::path& file);
  const std::filesystem::path& file() const { return file_; }
  std::shared_ptr<const void> find(std::string_view item) const;
  void keep(std::string_view item, std::shared_ptr<const void> value,
            std::function<size_t()> bytes) const;
  // True when what was read since open() may be kept: the file is settled
  // and still the one this view began with.
  bool may_keep() const;
  // The most the cache keeps, all items together.
  size_t max_bytes() const { return cache_->max_bytes(); }

 private:
  FileItems(VaultCache& cache, std::filesystem::path file, platform::FileIdentity identity,
            bool settled)
      : cache_(&cache), file_(std::move(file)), identity_(identity), settled_(settled) {}

  VaultCache* cache_;
  std::filesystem::path file_;
  platform::FileIdentity identity_;
  bool settled_;  // last changed more than a second before open()
};

// A caller's choice of column keys asked by parts read at once: one at a
// time and each key once, so that every part picks the same keys.
class KeysChosenOnce {
 public:
  explicit KeysChosenOnce(const std::function<bool(std::string_view key)>& wanted)
      : wanted_(&wanted) {}
  bool operator()(std::string_view key);

 private:
  const std::function<bool(std::string_view key)>* wanted_;
  std::mutex mutex_;
  std::unordered_map<std::string, bool> answers_;
};

// The scans of rowid ranges, given in ascending order, joined as one scan of
// them all gives: the keys in the order of their first row, each picked
// column's pairs in row order. A key must be picked in every part that
// holds it or in none.
VaultReader::Scan join_scans(std::vector<VaultReader::Scan> parts);

// The parts in which a vault read of `size` rows (or the work on as many
// pairs) is split to run at once: from 65,536 on, one per processor, at most
// `most`; else one.
size_t vault_parts_for(size_t size, size_t most = 4);
// The most parts of the work a similarity search waits on in the vault
// (reading a column, its forms, the scoring): one per processor, where
// other work on the vault keeps to the default.
inline constexpr size_t kColumnParts = 8;

// `count` more readers of the vault `items` views, for parts read at once
// beside a reader opened since its open(): nothing when one cannot be
// opened or the file may have changed meanwhile (unsettled, or another
// identity), so that all of them read the one version.
std::optional<std::vector<VaultReader>> more_vault_readers(
    const FileItems& items, size_t count, VaultReader::Pages pages = VaultReader::Pages::Mapped);

// One call's reading of one vault: items come from the cache when it holds
// them for the file's identity at open(), else from one VaultReader opened
// on first need. An item read while the file changed is used by this call
// and not kept.
class VaultSnapshot {
 public:
  // Nothing when the vault's attributes cannot be read (it is absent).
  static std::optional<VaultSnapshot> open(VaultCache& cache, const std::filesystem::path& vault);

  // Every column key of the vault, with the columns whose key `wanted`
  // picks. When the keys are not kept yet, they and those columns come from
  // one pass over the vault. `read` (when given) is called with each picked
  // column in key order as soon as it is read, which may be before the
  // later ones are (and before one of them fails).
  struct Columns {
    std::shared_ptr<const ColumnKeys> keys;
    std::vector<NamedColumn> picked;  // in key order
  };
  using ColumnRead = std::function<void(const NamedColumn&)>;
  Result<Columns> columns(const std::function<bool(std::string_view key)>& wanted,
                          const ColumnRead& read = {});
  Result<std::shared_ptr<const VaultColumn>> column(std::string_view key);
  // When the keys are not kept yet, reads them and the columns `wanted`
  // picks at once for the calls of columns() and column() that follow, in
  // parts of a large vault; where anything stands in the way (a fault, a
  // small vault), nothing is read and those calls read as they always do.
  void read_ahead(const std::function<bool(std::string_view key)>& wanted);

  // The call's view of the cache, and its reader of the vault, opened on
  // first need.
  const FileItems& items() const { return items_; }
  Result<VaultReader*> reader();
  // Takes a scan of the whole vault, of this call's version of the file, as
  // read_ahead() would have read it.
  void adopt_scan(VaultReader::Scan scan);
  // True when the keys are kept or read ahead: columns() makes no pass.
  bool holds_keys() const;
  // The pairs of the key's column when it is read or kept, else at most
  // the span of its rowids; nothing when the vault has no such rows or
  // cannot be read.
  std::optional<size_t> column_size_at_most(std::string_view key);

 private:
  explicit VaultSnapshot(FileItems items) : items_(std::move(items)) {}
  // A range of rowids read by one reader: `reader`, or one of its own.
  struct Part {
    std::optional<VaultReader> own;
    VaultReader* reader = nullptr;
    sql::RowidRange rows;
  };
  // The rowids from first to last split for reading at once, when there
  // are enough of them, with a reader per part.
  std::optional<std::vector<Part>> parts_of(VaultReader& reader,
                                            std::optional<sql::RowidRange> rowids);
  // The keys and the columns `wanted` picks read in parts at once, when the
  // vault is large and every part read without a fault.
  std::optional<VaultReader::Scan> scan_in_parts(
      VaultReader& reader, const std::function<bool(std::string_view key)>& wanted);
  // The column read in parts at once, when it is large and every part read.
  std::optional<ColumnPairs> column_in_parts(VaultReader& reader, std::string_view key);
  void keep_keys(const std::shared_ptr<const ColumnKeys>& keys);
  // The scan's keys, kept; its columns kept and appended to `columns`.
  std::shared_ptr<const ColumnKeys> keep_scan(VaultReader::Scan scan,
                                              std::vector<NamedColumn>& columns);
  void keep(std::string_view key, const std::shared_ptr<const VaultColumn>& column);

  FileItems items_;
  std::optional<VaultReader> reader_;
  std::shared_ptr<const ColumnKeys> keys_ahead_;  // read_ahead()'s
  std::vector<NamedColumn> columns_ahead_;
};

}  // namespace kivo::store
