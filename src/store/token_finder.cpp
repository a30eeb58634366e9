#include "store/token_finder.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/ascii.hpp"
#include "base/parallel.hpp"
#include "base/sqlite.hpp"

namespace kivo::store {

namespace {

constexpr std::string_view kFinderItem = "token finder";

// What one part of the pass reads: the rows of one rowid range.
struct PartRead {
  std::vector<std::string> keys;  // in the order of their first row
  ColumnPairs column;             // the pairs of the key asked about
  std::vector<TokenFinder::Entry> entries;
};

Result<PartRead> read_part(VaultReader& reader, sql::RowidRange rows, const std::string& key) {
  PartRead out;
  // Room for every rowid of the range (virtual memory until it is written),
  // so that the entries are not copied as they grow.
  constexpr uint64_t kMostReserved = uint64_t{1} << 22;
  out.entries.reserve(static_cast<size_t>(
      std::min(static_cast<uint64_t>(rows.last - rows.first) + 1, kMostReserved)));
  std::unordered_set<std::string> seen;
  std::string last;
  bool last_is_key = false;
  auto read = reader.each_row(rows, [&](int64_t rowid, std::string_view col, std::string_view value,
                                        std::string_view token) {
    if (out.entries.empty() || col != last) {
      last.assign(col);
      last_is_key = last == key;
      if (seen.insert(last).second) out.keys.push_back(last);
    }
    if (last_is_key) out.column.add(value, token);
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
  std::shared_ptr<const VaultColumn> column;  // of the key; nullptr when there is none
};

// The finder and the key's column from one pass over colvals in rowid
// ranges read at once, all of one version of the file; nothing where the
// pass cannot vouch for every row (a fault anywhere, a file that may change,
// rowids beyond 32 bits).
std::optional<Built> build(VaultSnapshot& snapshot, const std::string& key) {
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
  const std::vector<sql::RowidRange> ranges =
      parts > 1 ? sql::split_rowids(all, parts) : std::vector<sql::RowidRange>{all};
  // Readers of their own for the parts, which pass over the rows once:
  // their pages are not kept mapped.
  auto readers = more_vault_readers(items, ranges.size(), VaultReader::Pages::Copied);
  if (!readers) return std::nullopt;
  std::vector<std::optional<PartRead>> read(ranges.size());
  run_in_parallel(ranges.size(), [&](size_t part) {
    if (auto got = read_part((*readers)[part], ranges[part], key)) read[part] = std::move(*got);
  });
  ColumnKeys keys;
  std::unordered_set<std::string_view> seen;
  std::optional<ColumnPairs> column;
  std::vector<std::vector<TokenFinder::Entry>> entries;
  for (std::optional<PartRead>& part : read) {
    if (!part) return std::nullopt;
    for (const std::string& part_key : part->keys) {
      if (seen.insert(part_key).second) keys.push_back(part_key);
    }
    if (std::find(part->keys.begin(), part->keys.end(), key) != part->keys.end()) {
      if (column) {
        column->append(std::move(part->column));
      } else {
        column.emplace(std::move(part->column));
      }
    }
    entries.push_back(std::move(part->entries));
  }
  Built out{
      std::make_shared<const TokenFinder>(std::move(keys), sorted_entries(std::move(entries))),
      nullptr};
  items.keep(kFinderItem, out.finder, [raw = out.finder.get()] { return raw->bytes(); });
  if (column) out.column = snapshot.adopt(key, std::move(*column));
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
  std::shared_ptr<const VaultColumn> column;
  if (!finder) {
    auto built = build(snapshot, key);
    if (!built) return std::nullopt;
    finder = std::move(built->finder);
    column = std::move(built->column);
  }
  FoundPair out{finder->keys(), nullptr, std::nullopt};
  const ColumnKeys& keys = *out.keys;
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) return out;
  if (!column) {
    auto read = snapshot.column(key);
    if (!read) return fail(read.error());
    column = std::move(*read);
  }
  out.column = std::move(column);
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

}  // namespace kivo::store
