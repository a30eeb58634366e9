#include "store/vault_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/ascii.hpp"
#include "base/parallel.hpp"
#include "base/unicode.hpp"
#include "platform/system.hpp"
#include "store/text_table.hpp"

namespace kivo::store {

size_t vault_parts_for(size_t size, size_t most) {
  return size < (size_t{1} << 16) ? 1 : std::clamp<size_t>(platform::processor_count(), 1, most);
}

std::optional<std::vector<VaultReader>> more_vault_readers(const FileItems& items, size_t count,
                                                           VaultReader::Pages pages) {
  if (!items.may_keep()) return std::nullopt;
  std::vector<VaultReader> readers;
  for (size_t i = 0; i < count; ++i) {
    auto opened = VaultReader::open(items.file(), pages);
    if (!opened) return std::nullopt;
    readers.push_back(std::move(*opened));
  }
  // Every connection was opened while the file had the identity seen at
  // open(), so all of them read that one file.
  if (!items.may_keep()) return std::nullopt;
  return readers;
}

namespace {

uint64_t hash_text(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

// Heap bytes of a string beyond its own object (none in the short form).
size_t heap_bytes(const std::string& text) {
  return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

std::string entry_key(const std::filesystem::path& vault, const platform::FileIdentity& identity,
                      std::string_view item) {
  return fmt::format("{}\n{}:{}:{}:{}\n{}", vault.string(), identity.device, identity.inode,
                     identity.size, identity.modified_ns, item);
}

constexpr std::string_view kKeysItem = "keys";

// How long ago a file must have changed last for its identity to tell its
// versions apart: far more than a tick of the file-time clock.
constexpr int64_t kSettledNs = 1'000'000'000;

std::string column_item(std::string_view key) {
  return fmt::format("column\n{}", key);
}

}  // namespace

namespace {

// comparable() into a buffer that keeps its storage from one text to the next.
void comparable_into(std::string_view text, std::string& out) {
  std::string_view trimmed = unicode::trim(text);
  // Most values are ASCII, whose full lower-casing is the ASCII one.
  bool ascii = std::all_of(trimmed.begin(), trimmed.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    out = unicode::to_lower(trimmed);
    return;
  }
  out.assign(trimmed);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::string comparable(std::string_view text) {
  std::string out;
  comparable_into(text, out);
  return out;
}

// --- ComparableIndex ---

ComparableIndex::ComparableIndex(const ColumnPairs& pairs)
    : pairs_(&pairs),
      size_(pairs.size()),
      memory_(platform::allocate_large(size_ * sizeof(Entry))),
      entries_(static_cast<Entry*>(memory_.get())) {
  // A large column is hashed in parts at once, its entries moved in place
  // into four ranges by the top two bits of their hash, and the ranges are
  // sorted at once: the order is the one a single sort gives, since no two
  // entries have the same hash and position. The index's memory is written
  // first by the parts, and no second buffer is taken: fresh pages are dear.
  const size_t parts = vault_parts_for(size_);
  constexpr size_t kRanges = 4;
  auto range_of = [](const Entry& e) { return static_cast<size_t>(e.hash >> 62); };
  std::vector<std::array<size_t, kRanges>> sizes(parts, std::array<size_t, kRanges>{});
  Entry* const entries = entries_;
  run_in_parallel(parts, [&](size_t part) {
    std::string form;
    for (size_t i = size_ * part / parts; i < size_ * (part + 1) / parts; ++i) {
      comparable_into(pairs[i].value, form);
      entries[i] = {hash_text(form), static_cast<uint32_t>(i)};
      ++sizes[part][range_of(entries[i])];
    }
  });
  std::array<size_t, kRanges + 1> bounds{};
  for (size_t range = 0; range < kRanges; ++range) {
    bounds[range + 1] = bounds[range];
    for (const auto& counted : sizes) bounds[range + 1] += counted[range];
  }
  // Each entry is swapped along until one that belongs where it stands is reached.
  std::array<size_t, kRanges> next{};
  std::copy(bounds.begin(), bounds.end() - 1, next.begin());
  for (size_t range = 0; range < kRanges; ++range) {
    while (next[range] < bounds[range + 1]) {
      Entry entry = entries[next[range]];
      for (size_t home = range_of(entry); home != range; home = range_of(entry)) {
        std::swap(entry, entries[next[home]++]);
      }
      entries[next[range]++] = entry;
    }
  }
  run_in_parallel(parts, [&](size_t part) {
    for (size_t range = part; range < kRanges; range += parts) {
      std::sort(entries + bounds[range], entries + bounds[range + 1],
                [](const Entry& a, const Entry& b) {
                  return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
                });
    }
  });
}

template <class Found>
void ComparableIndex::each_position(const std::string& text, Found found) const {
  const uint64_t hash = hash_text(text);
  const Entry* end = entries_ + size_;
  const Entry* at = std::lower_bound(static_cast<const Entry*>(entries_), end, hash,
                                     [](const Entry& e, uint64_t h) { return e.hash < h; });
  // A hash is no proof: each candidate's form is compared itself.
  std::string form;
  for (; at != end && at->hash == hash; ++at) {
    comparable_into((*pairs_)[at->position].value, form);
    if (form == text && !found(at->position)) return;
  }
}

bool ComparableIndex::holds(const std::string& text) const {
  bool held = false;
  each_position(text, [&](uint32_t) {
    held = true;
    return false;
  });
  return held;
}

std::vector<std::string_view> ComparableIndex::tokens(const WantedTexts& wanted) const {
  std::vector<uint32_t> found;
  for (const std::string& text : wanted) {
    each_position(text, [&](uint32_t position) {
      found.push_back(position);
      return true;
    });
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string_view> out;
  out.reserve(found.size());
  for (uint32_t i : found) out.push_back((*pairs_)[i].token);
  return out;
}

// --- LoweredValues ---

size_t LoweredValues::bytes() const {
  size_t total = chars.size_bytes() + first_of_token.size_bytes() +
                 changed.capacity() * sizeof(std::string_view);
  for (const TextArena& part : texts) total += part.bytes();
  return total;
}

LoweredValues::Reader::Reader(const LoweredValues& forms, const ColumnPairs& pairs, size_t from)
    : forms_(&forms), pairs_(&pairs), at_(from), changed_(0) {
  for (size_t i = 0; i < from; ++i) changed_ += (forms.chars[i] & kChanged) != 0;
}

namespace {

// The lowered texts of a part: a first block of 64 KiB, then blocks that
// take huge pages.
TextArena lowered_texts() {
  return TextArena::first_then(size_t{64} << 10, size_t{2} << 20);
}

// `value` lower-cased, kept in `texts` when that changes it (else `value`).
std::string_view lowered_form(std::string_view value, TextArena& texts, uint32_t& chars) {
  // An ASCII text's full lower-casing is its ASCII lower-casing, one byte
  // per character; the others go through the Unicode rules.
  if (is_ascii(value)) {
    chars = static_cast<uint32_t>(value.size());
    if (std::none_of(value.begin(), value.end(), is_ascii_upper<char>)) return value;
    char* at = texts.reserve(value.size());
    std::transform(value.begin(), value.end(), at, [](char c) { return ascii_lower(c); });
    return {at, value.size()};
  }
  const std::string lowered = unicode::to_lower(value);
  chars = static_cast<uint32_t>(utf8::length(lowered));
  if (lowered == value) return value;
  char* at = texts.reserve(lowered.size());
  std::copy(lowered.begin(), lowered.end(), at);
  return {at, lowered.size()};
}

}  // namespace

LoweredValues lower_values(const ColumnPairs& pairs) {
  const size_t size = pairs.size();
  LoweredValues out;
  // The two arrays share one block, which from 2 MiB on takes huge pages
  // where arrays of their own were faulted in a page at a time.
  const size_t chars = size * sizeof(uint32_t);
  out.memory = platform::allocate_large(chars + size * sizeof(bool));
  char* memory = static_cast<char*>(out.memory.get());
  auto* lengths = reinterpret_cast<uint32_t*>(memory);
  auto* first = reinterpret_cast<bool*>(memory + chars);
  // Each part lowers a range of the values, hashes the range's tokens and
  // counts them by their share (of the hash); then each part tells for the
  // tokens of one share whether each pair is the first of its token, in a
  // table of that share's size: every part reads every hash but probes its
  // own share only.
  const size_t parts = vault_parts_for(size, kColumnParts);
  out.texts.reserve(parts);
  for (size_t part = 0; part < parts; ++part) out.texts.push_back(lowered_texts());
  platform::LargeMemory hash_memory = platform::allocate_large(size * sizeof(uint64_t));
  auto* hashes = static_cast<uint64_t*>(hash_memory.get());
  std::vector<size_t> share_sizes(parts * parts, 0);  // [part * parts + share]
  std::vector<std::vector<std::string_view>> changed(parts);
  run_in_parallel(parts, [&](size_t part) {
    TextArena& texts = out.texts[part];
    for (size_t i = size * part / parts; i < size * (part + 1) / parts; ++i) {
      uint32_t length = 0;
      const std::string_view lowered = lowered_form(pairs[i].value, texts, length);
      const bool differs = lowered.data() != pairs[i].value.data();
      if (differs) changed[part].push_back(lowered);
      lengths[i] = length | (differs ? LoweredValues::kChanged : 0);
      hashes[i] = hash_text(pairs[i].token);
      ++share_sizes[part * parts + share_of(hashes[i], parts)];
    }
  });
  out.changed = join_parts(std::move(changed));
  run_in_parallel(parts, [&](size_t share) {
    // The tokens met so far, by position + 1 (0: a free slot), placed by
    // the low half of their hash (the share is picked by the high half).
    struct Seen {
      uint32_t hash = 0;
      uint32_t position = 0;
      bool taken() const { return position != 0; }
    };
    size_t share_size = 0;
    for (size_t part = 0; part < parts; ++part) share_size += share_sizes[part * parts + share];
    ProbeTable<Seen> seen(64);
    seen.grow_to(share_size);
    for (size_t i = 0; i < size; ++i) {
      if (share_of(hashes[i], parts) != share) continue;
      const std::string_view token = pairs[i].token;
      const auto tag = static_cast<uint32_t>(hashes[i]);
      Seen* slot =
          seen.find(tag, [&](const Seen& held) { return pairs[held.position - 1].token == token; });
      first[i] = !slot->taken();
      if (first[i]) *slot = {tag, static_cast<uint32_t>(i + 1)};
    }
  });
  out.chars = {lengths, size};
  out.first_of_token = {first, size};
  return out;
}

// --- VaultColumn ---

VaultColumn::VaultColumn(ColumnPairs pairs) : pairs_(std::move(pairs)) {}

const ComparableIndex& VaultColumn::comparable() const {
  std::call_once(comparable_once_, [&] {
    comparable_ = std::make_unique<const ComparableIndex>(pairs_);
    form_bytes_ += comparable_->bytes();
  });
  return *comparable_;
}

const LoweredValues& VaultColumn::lowered() const {
  std::call_once(lowered_once_, [&] {
    lowered_ = std::make_unique<const LoweredValues>(lower_values(pairs_));
    form_bytes_ += lowered_->bytes();
  });
  return *lowered_;
}

size_t VaultColumn::bytes() const {
  return pairs_.bytes() + form_bytes_.load();
}

// --- VaultCache ---

size_t VaultCache::bytes() const {
  std::lock_guard lock(mutex_);
  size_t total = 0;
  for (const Entry& entry : entries_) total += entry.bytes();
  return total;
}

size_t VaultCache::entries() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<const void> VaultCache::find(const std::filesystem::path& vault,
                                             const platform::FileIdentity& identity,
                                             std::string_view item) {
  std::lock_guard lock(mutex_);
  auto current = current_.find(vault.string());
  if (current != current_.end() && current->second != identity) {
    // Another version of the file: what was kept of the old one goes.
    const std::string old_prefix = entry_key(vault, current->second, "");
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->key.starts_with(old_prefix)) {
        index_.erase(it->key);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    current_.erase(current);
  }
  auto found = index_.find(entry_key(vault, identity, item));
  if (found == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->value;
}

void VaultCache::insert(const std::filesystem::path& vault, const platform::FileIdentity& identity,
                        std::string_view item, std::shared_ptr<const void> value,
                        std::function<size_t()> bytes) {
  std::lock_guard lock(mutex_);
  std::string key = entry_key(vault, identity, item);
  if (index_.contains(key)) return;  // another call read it meanwhile
  current_.insert_or_assign(vault.string(), identity);
  entries_.push_front({key, std::move(value), std::move(bytes)});
  index_.emplace(std::move(key), entries_.begin());
  trim();
}

void VaultCache::trim() {
  size_t total = 0;
  for (const Entry& entry : entries_) total += entry.bytes();
  while (total > max_bytes_ && !entries_.empty()) {
    total -= std::min(total, entries_.back().bytes());
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
}

VaultCache& shared_vault_cache() {
  static VaultCache cache;
  return cache;
}

// --- FileItems ---

std::optional<FileItems> FileItems::open(VaultCache& cache, const std::filesystem::path& file) {
  auto identity = platform::file_identity(file);
  if (!identity) return std::nullopt;
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const bool settled = identity->modified_ns < now_ns - kSettledNs;
  return FileItems(cache, file, *identity, settled);
}

std::shared_ptr<const void> FileItems::find(std::string_view item) const {
  return cache_->find(file_, identity_, item);
}

bool FileItems::may_keep() const {
  // What was read then belongs to the identity seen at open() only while the
  // file is still that one.
  return settled_ && platform::file_identity(file_) == identity_;
}

void FileItems::keep(std::string_view item, std::shared_ptr<const void> value,
                     std::function<size_t()> bytes) const {
  if (!may_keep()) return;
  cache_->insert(file_, identity_, item, std::move(value), std::move(bytes));
}

// --- VaultSnapshot ---

std::optional<VaultSnapshot> VaultSnapshot::open(VaultCache& cache,
                                                 const std::filesystem::path& vault) {
  auto items = FileItems::open(cache, vault);
  if (!items) return std::nullopt;
  return VaultSnapshot(std::move(*items));
}

Result<VaultReader*> VaultSnapshot::reader() {
  if (!reader_) {
    auto opened = VaultReader::open(items_.file());
    if (!opened) return fail(opened.error());
    reader_.emplace(std::move(*opened));
  }
  return &*reader_;
}

void VaultSnapshot::keep(std::string_view key, const std::shared_ptr<const VaultColumn>& column) {
  items_.keep(column_item(key), column, [raw = column.get()] { return raw->bytes(); });
}

Result<VaultSnapshot::Columns> VaultSnapshot::columns(
    const std::function<bool(std::string_view key)>& wanted, const ColumnRead& read_column) {
  auto held = keys_ahead_ ? keys_ahead_
                          : std::static_pointer_cast<const ColumnKeys>(items_.find(kKeysItem));
  std::optional<VaultReader::Scan> scan;
  if (!held) {
    auto reading = reader();
    if (!reading) return fail(reading.error());
    // A large vault's keys and wanted columns come from parts read at once,
    // which give what the one pass gives when none of them meets a fault;
    // where one does, the one pass decides.
    scan = scan_in_parts(**reading, wanted);
    if (!scan) {
      auto whole = (*reading)->scan(wanted);
      if (!whole) return fail(whole.error());
      scan = std::move(*whole);
    }
  }
  if (held) {
    Columns out{held, {}};
    for (const std::string& key : *out.keys) {
      if (!wanted(key)) continue;
      auto read = column(key);
      if (!read) return fail(read.error());
      out.picked.emplace_back(key, std::move(*read));
      if (read_column) read_column(out.picked.back());
    }
    return out;
  }
  Columns out;
  out.keys = keep_scan(std::move(*scan), out.picked);
  if (read_column) {
    for (const NamedColumn& read : out.picked) read_column(read);
  }
  return out;
}

std::shared_ptr<const ColumnKeys> VaultSnapshot::keep_scan(VaultReader::Scan scan,
                                                           std::vector<NamedColumn>& columns) {
  auto keys = std::make_shared<const ColumnKeys>(std::move(scan.keys));
  keep_keys(keys);
  for (auto& [key, pairs] : scan.columns) {
    auto read = std::make_shared<const VaultColumn>(std::move(pairs));
    keep(key, read);
    columns.emplace_back(std::move(key), std::move(read));
  }
  return keys;
}

namespace {

// `read` of every part, all at once, in part order; nothing when a part gave nothing.
template <class T, class Parts, class Read>
std::optional<std::vector<T>> read_parts(const Parts& parts, Read read) {
  std::vector<std::optional<T>> each(parts.size());
  run_in_parallel(parts.size(), [&](size_t part) { each[part] = read(parts[part]); });
  std::vector<T> out;
  for (std::optional<T>& part : each) {
    if (!part) return std::nullopt;
    out.push_back(std::move(*part));
  }
  return out;
}

}  // namespace

void VaultSnapshot::keep_keys(const std::shared_ptr<const ColumnKeys>& keys) {
  items_.keep(kKeysItem, keys, [keys] {
    size_t total = keys->capacity() * sizeof(std::string);
    for (const std::string& key : *keys) total += heap_bytes(key);
    return total;
  });
}

std::optional<std::vector<VaultSnapshot::Part>> VaultSnapshot::parts_of(
    VaultReader& reader, std::optional<sql::RowidRange> rowids) {
  if (!rowids) return std::nullopt;
  const auto [low, high] = *rowids;
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  const size_t parts = span == UINT64_MAX ? vault_parts_for(SIZE_MAX, kColumnParts)
                                          : vault_parts_for(span + 1, kColumnParts);
  if (parts < 2) return std::nullopt;
  const std::vector<sql::RowidRange> ranges = sql::split_rowids(*rowids, parts);
  // The parts pass over the rows once: their pages are not kept mapped.
  auto more = more_vault_readers(items_, parts - 1, VaultReader::Pages::Copied);
  if (!more) return std::nullopt;
  std::vector<Part> out(parts);
  for (size_t part = 0; part < parts; ++part) {
    out[part].rows = ranges[part];
    if (part == 0) {
      out[part].reader = &reader;
      continue;
    }
    out[part].own.emplace(std::move((*more)[part - 1]));
    out[part].reader = &*out[part].own;
  }
  return out;
}

std::optional<VaultReader::Scan> VaultSnapshot::scan_in_parts(
    VaultReader& reader, const std::function<bool(std::string_view key)>& wanted) {
  // Parts read on other connections are read from the same file only while
  // it keeps its identity.
  if (!items_.may_keep()) return std::nullopt;
  auto rowids = reader.rowids();
  if (!rowids) return std::nullopt;
  auto parts = parts_of(reader, *rowids);
  if (!parts) return std::nullopt;
  KeysChosenOnce wanted_by_parts(wanted);
  // A part that meets any fault gives nothing: the one pass then decides.
  auto read = read_parts<VaultReader::Scan>(
      *parts, [&](const Part& part) -> std::optional<VaultReader::Scan> {
        auto scan = part.reader->scan(std::ref(wanted_by_parts), part.rows);
        if (!scan) return std::nullopt;
        return std::move(*scan);
      });
  if (!read) return std::nullopt;
  return join_scans(std::move(*read));
}

bool KeysChosenOnce::operator()(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto [at, fresh] = answers_.try_emplace(std::string(key), false);
  if (fresh) at->second = (*wanted_)(key);
  return at->second;
}

VaultReader::Scan join_scans(std::vector<VaultReader::Scan> parts) {
  VaultReader::Scan whole;
  std::unordered_set<std::string> seen;
  for (const VaultReader::Scan& part : parts) {
    for (const std::string& key : part.keys) {
      if (seen.insert(key).second) whole.keys.push_back(key);
    }
  }
  for (const std::string& key : whole.keys) {
    std::optional<ColumnPairs> pairs;
    for (VaultReader::Scan& part : parts) {
      auto found = std::find_if(part.columns.begin(), part.columns.end(),
                                [&](const auto& column) { return column.first == key; });
      if (found == part.columns.end()) continue;
      if (pairs) {
        pairs->append(std::move(found->second));
      } else {
        pairs.emplace(std::move(found->second));
      }
    }
    if (pairs) whole.columns.emplace_back(key, std::move(*pairs));
  }
  return whole;
}

std::optional<ColumnPairs> VaultSnapshot::column_in_parts(VaultReader& reader,
                                                          std::string_view key) {
  // Parts read on other connections are read from the same file only while
  // it keeps its identity.
  if (!items_.may_keep()) return std::nullopt;
  auto rowids = reader.column_rowids(key);
  if (!rowids) return std::nullopt;
  auto parts = parts_of(reader, *rowids);
  if (!parts) return std::nullopt;
  auto read = read_parts<ColumnPairs>(*parts, [&](const Part& part) -> std::optional<ColumnPairs> {
    auto pairs = part.reader->column(key, part.rows);
    if (!pairs) return std::nullopt;
    return std::move(*pairs);
  });
  if (!read) return std::nullopt;
  ColumnPairs whole = std::move((*read)[0]);
  for (size_t part = 1; part < read->size(); ++part) whole.append(std::move((*read)[part]));
  return whole;
}

void VaultSnapshot::read_ahead(const std::function<bool(std::string_view key)>& wanted) {
  if (holds_keys()) return;
  auto reading = reader();
  if (!reading) return;
  auto scan = scan_in_parts(**reading, wanted);
  if (!scan) return;
  adopt_scan(std::move(*scan));
}

void VaultSnapshot::adopt_scan(VaultReader::Scan scan) {
  keys_ahead_ = keep_scan(std::move(scan), columns_ahead_);
}

bool VaultSnapshot::holds_keys() const {
  return keys_ahead_ || items_.find(kKeysItem);
}

std::optional<size_t> VaultSnapshot::column_size_at_most(std::string_view key) {
  for (const NamedColumn& ahead : columns_ahead_) {
    if (ahead.first == key) return ahead.second->pairs().size();
  }
  if (auto held = items_.find(column_item(key))) {
    return std::static_pointer_cast<const VaultColumn>(held)->pairs().size();
  }
  auto reading = reader();
  if (!reading) return std::nullopt;
  auto rowids = (*reading)->column_rowids(key);
  if (!rowids || !*rowids) return std::nullopt;
  const uint64_t span_less_one =
      static_cast<uint64_t>((*rowids)->last) - static_cast<uint64_t>((*rowids)->first);
  return static_cast<size_t>(std::min<uint64_t>(span_less_one, SIZE_MAX - 1) + 1);
}

Result<std::shared_ptr<const VaultColumn>> VaultSnapshot::column(std::string_view key) {
  for (const NamedColumn& ahead : columns_ahead_) {
    if (ahead.first == key) return ahead.second;
  }
  const std::string item = column_item(key);
  if (auto held = items_.find(item)) {
    return std::static_pointer_cast<const VaultColumn>(held);
  }
  auto reading = reader();
  if (!reading) return fail(reading.error());
  // A large column is read in rowid ranges at once, in the order of its
  // rows; where a part fails, the whole read decides, as it always did.
  if (auto parts = column_in_parts(**reading, key)) {
    auto column = std::make_shared<const VaultColumn>(std::move(*parts));
    keep(key, column);
    return column;
  }
  auto read = (*reading)->column(key);
  if (!read) return fail(read.error());
  auto column = std::make_shared<const VaultColumn>(std::move(*read));
  keep(key, column);
  return column;
}

}  // namespace kivo::store
