#include "store/token_finder.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/ascii.hpp"
#include "base/parallel.hpp"
#include "base/sqlite.hpp"

namespace kivo::store {

namespace {

constexpr std::string_view kFinderItem = "token finder";

// What one part of the pass reads: the rows of one rowid range.
struct PartRead {
  VaultReader::Scan scan;  // its keys, and the pairs of those wanted
  std::vector<TokenFinder::Entry> entries;
};

Result<PartRead> read_part(VaultReader& reader, sql::RowidRange rows,
                           const std::function<bool(std::string_view key)>& wanted) {
  PartRead out;
  // Room for every rowid of the range (virtual memory until it is written),
  // so that the entries are not copied as they grow.
  constexpr uint64_t kMostReserved = uint64_t{1} << 22;
  out.entries.reserve(static_cast<size_t>(
      std::min(static_cast<uint64_t>(rows.last - rows.first) + 1, kMostReserved)));
  constexpr size_t kUnwanted = SIZE_MAX;
  std::unordered_map<std::string, size_t> seen;  // key -> its place in scan.columns
  std::string last;
  size_t last_column = kUnwanted;
  auto read = reader.each_row(rows, [&](int64_t rowid, std::string_view col, std::string_view value,
                                        std::string_view token) {
    if (out.entries.empty() || col != last) {
      last.assign(col);
      auto [at, added] = seen.try_emplace(last, kUnwanted);
      if (added) {
        out.scan.keys.push_back(last);
        if (wanted(last)) {
          at->second = out.scan.columns.size();
          out.scan.columns.emplace_back(last, ColumnPairs());
        }
      }
      last_column = at->second;
    }
    if (last_column != kUnwanted) out.scan.columns[last_column].second.add(value, token);
    out.entries.push_back({TokenFinder::tag(token), static_cast<uint32_t>(rowid)});
  });
  if (!read) return fail(read.error());
  return out;
}

// The entries of the parts in one vector, by tag and then rowid: each part
// scatters its entries by their tag's top byte, and the buckets, small
// enough to sort within the processor's cache, are sorted at once.
std::vector<TokenFinder::Entry> sorted_entries(std::vector<std::vector<TokenFinder::Entry>> parts) {
  constexpr size_t kBuckets = 256;
  auto bucket = [](const TokenFinder::Entry& entry) { return size_t{entry.tag >> 24}; };
  std::vector<std::array<size_t, kBuckets>> at(parts.size(), std::array<size_t, kBuckets>{});
  run_in_parallel(parts.size(), [&](size_t part) {
    for (const TokenFinder::Entry& entry : parts[part]) ++at[part][bucket(entry)];
  });
  // Where each part's entries of each bucket begin: bucket by bucket, part by part.
  std::array<size_t, kBuckets + 1> bounds{};
  size_t total = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    bounds[b] = total;
    for (auto& counts : at) total += std::exchange(counts[b], total);
  }
  bounds[kBuckets] = total;
  std::vector<TokenFinder::Entry> out(total);
  run_in_parallel(parts.size(), [&](size_t part) {
    for (const TokenFinder::Entry& entry : parts[part]) out[at[part][bucket(entry)]++] = entry;
    parts[part] = {};
  });
  run_in_parallel(parts.size(), [&](size_t part) {
    for (size_t b = part; b < kBuckets; b += parts.size()) {
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(bounds[b]),
                out.begin() + static_cast<std::ptrdiff_t>(bounds[b + 1]));
    }
  });
  return out;
}

struct Built {
  std::shared_ptr<const TokenFinder> finder;
  VaultReader::Scan scan;  // the keys, and the pairs of those wanted
};

// The finder, kept, with the keys and the columns `wanted` picks, from one
// pass over colvals in rowid ranges read at once, all of one version of the
// file; nothing where the pass cannot vouch for every row (a fault
// anywhere, a file that may change, rowids beyond 32 bits) or, with
// `in_parts_only`, where the vault is too small to be read in parts.
std::optional<Built> build(VaultSnapshot& snapshot,
                           const std::function<bool(std::string_view key)>& wanted,
                           bool in_parts_only) {
  const FileItems& items = snapshot.items();
  if (!items.may_keep()) return std::nullopt;
  auto reading = snapshot.reader();
  if (!reading) return std::nullopt;
  VaultReader& reader = **reading;
  auto rowids = reader.rowids();
  if (!rowids || !*rowids) return std::nullopt;
  const sql::RowidRange all = **rowids;
  if (all.first < 0 || all.last > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const size_t parts = vault_parts_for(static_cast<size_t>(all.last - all.first) + 1);
  if (in_parts_only && parts < 2) return std::nullopt;
  const std::vector<sql::RowidRange> ranges =
      parts > 1 ? sql::split_rowids(all, parts) : std::vector<sql::RowidRange>{all};
  // Readers of their own for the parts, which pass over the rows once:
  // their pages are not kept mapped.
  auto readers = more_vault_readers(items, ranges.size(), VaultReader::Pages::Copied);
  if (!readers) return std::nullopt;
  KeysChosenOnce wanted_by_parts(wanted);
  std::vector<std::optional<PartRead>> read(ranges.size());
  run_in_parallel(ranges.size(), [&](size_t part) {
    if (auto got = read_part((*readers)[part], ranges[part], std::ref(wanted_by_parts))) {
      read[part] = std::move(*got);
    }
  });
  std::vector<VaultReader::Scan> scans;
  std::vector<std::vector<TokenFinder::Entry>> entries;
  for (std::optional<PartRead>& part : read) {
    if (!part) return std::nullopt;
    scans.push_back(std::move(part->scan));
    entries.push_back(std::move(part->entries));
  }
  Built out{nullptr, join_scans(std::move(scans))};
  out.finder =
      std::make_shared<const TokenFinder>(out.scan.keys, sorted_entries(std::move(entries)));
  items.keep(kFinderItem, out.finder, [raw = out.finder.get()] { return raw->bytes(); });
  return out;
}

}  // namespace

TokenFinder::TokenFinder(ColumnKeys keys, std::vector<Entry> entries)
    : keys_(std::make_shared<const ColumnKeys>(std::move(keys))), entries_(std::move(entries)) {
  if (!std::is_sorted(entries_.begin(), entries_.end())) {
    std::sort(entries_.begin(), entries_.end());
  }
}

uint32_t TokenFinder::tag(std::string_view token) {
  // FNV-1a over the case-folded bytes, then mixed so that the top bits
  // depend on every byte; written here to hash without a folded copy.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : token) {
    hash ^= static_cast<unsigned char>(ascii_lower(c));
    hash *= 0x100000001b3ULL;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  return static_cast<uint32_t>(hash >> 32);
}

std::span<const TokenFinder::Entry> TokenFinder::candidates(std::string_view text) const {
  const uint32_t wanted = tag(text);
  auto first = std::lower_bound(entries_.begin(), entries_.end(), Entry{wanted, 0});
  auto last = first;
  while (last != entries_.end() && last->tag == wanted) ++last;
  return {first, last};
}

size_t TokenFinder::bytes() const {
  size_t total = entries_.capacity() * sizeof(Entry) + keys_->capacity() * sizeof(std::string);
  for (const std::string& key : *keys_) total += key.capacity();
  return total;
}

std::optional<Result<FoundPair>> find_with_token_finder(VaultSnapshot& snapshot,
                                                        const std::string& key,
                                                        std::string_view text) {
  auto finder = std::static_pointer_cast<const TokenFinder>(snapshot.items().find(kFinderItem));
  if (!finder) {
    auto built = build(
        snapshot, [&](std::string_view read) { return read == key; }, false);
    if (!built) return std::nullopt;
    finder = std::move(built->finder);
    snapshot.adopt_scan(std::move(built->scan));
  }
  FoundPair out{finder->keys(), nullptr, std::nullopt};
  const ColumnKeys& keys = *out.keys;
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) return out;
  auto column = snapshot.column(key);
  if (!column) return fail(column.error());
  out.column = std::move(*column);
  // Of the rows whose token hashes like the text, the first in key order,
  // then in row order, whose token is the text.
  std::optional<std::pair<size_t, uint32_t>> first;
  for (const TokenFinder::Entry& entry : finder->candidates(text)) {
    auto reading = snapshot.reader();
    if (!reading) return fail(reading.error());
    auto row = (*reading)->row(entry.rowid);
    if (!row) return fail(row.error());
    if (!*row || !equal_ignoring_ascii_case((*row)->token, text)) continue;
    const auto at =
        static_cast<size_t>(std::find(keys.begin(), keys.end(), (*row)->col) - keys.begin());
    if (at == keys.size()) continue;
    if (first && *first <= std::pair(at, entry.rowid)) continue;
    first = {at, entry.rowid};
    out.given = ValueToken{std::move((*row)->value), std::move((*row)->token)};
  }
  return out;
}

void read_ahead_with_token_finder(VaultSnapshot& snapshot,
                                  const std::function<bool(std::string_view key)>& wanted) {
  if (snapshot.holds_keys() || snapshot.items().find(kFinderItem)) return;
  if (auto built = build(snapshot, wanted, true)) snapshot.adopt_scan(std::move(built->scan));
}

}  // namespace kivo::store
