// Which pair of a vault's colvals holds a text as its token, the letters
// A-Z and a-z taken as equal, without the vault's pairs in memory: the
// hashes of the case-folded tokens beside the rowids of their rows, sorted,
// kept between calls per vault version under the rules of VaultCache. A
// hash that matches is confirmed by reading its row. It is built in one pass
// over colvals that also reads one column's pairs, and only where that pass
// can vouch for the whole vault: a vault unsettled or damaged in any cell
// has no finder, and its callers read its columns whole instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/vault.hpp"
#include "store/vault_cache.hpp"

namespace kivo::store {

class TokenFinder {
 public:
  struct Entry {
    uint32_t tag;    // the case-folded token's hash, its top bits
    uint32_t rowid;  // of the token's row in colvals
    auto operator<=>(const Entry&) const = default;
  };
  // `entries` in any order; every colvals row has one.
  TokenFinder(ColumnKeys keys, std::vector<Entry> entries);

  // The vault's column keys, in the order of their first row.
  const std::shared_ptr<const ColumnKeys>& keys() const { return keys_; }
  // The rows whose token may be `text` under ASCII case folding, by rowid.
  std::span<const Entry> candidates(std::string_view text) const;
  static uint32_t tag(std::string_view token);
  size_t bytes() const;

 private:
  std::shared_ptr<const ColumnKeys> keys_;
  std::vector<Entry> entries_;  // by tag, then rowid
};

// What a search needs of the vault, found with its finder.
struct FoundPair {
  std::shared_ptr<const ColumnKeys> keys;
  // The column of the key asked about; nullptr when the vault has no such key.
  std::shared_ptr<const VaultColumn> column;
  // The first pair, in key order, whose token is the text under ASCII case
  // folding (its value and token).
  std::optional<ValueToken> given;
};

// The vault's keys, the column of `key` and the pair whose token `text` is,
// as reading every column whole finds them; nothing when the vault has no
// finder (kept, or built now with `key`'s column by one pass read in parts).
// An error is one of reading the vault after its finder vouched for it.
std::optional<Result<FoundPair>> find_with_token_finder(VaultSnapshot& snapshot,
                                                        const std::string& key,
                                                        std::string_view text);

// When neither the vault's keys nor its finder are kept: reads the keys and
// the columns `wanted` picks for the calls of snapshot.columns() that
// follow, as VaultSnapshot::read_ahead() does, in the same pass that builds
// the finder and keeps it. Reads nothing where anything stands in the way
// (a fault anywhere, a vault too small to be read in parts).
void read_ahead_with_token_finder(VaultSnapshot& snapshot,
                                  const std::function<bool(std::string_view key)>& wanted);

}  // namespace kivo::store
