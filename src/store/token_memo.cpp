/*
 * Keeps lookup answers in eight shards picked by the top three bits of the hash. Each shard is an
 * open-addressed slot table keyed by the hash's low 32 bits, and its slots point at records packed
 * into an arena. Additions run under the exclusive lock, with one thread per shard for large
 * batches, while Reading holds a shared lock for lookups. Each shard counts its arena and slot
 * bytes in held, which caps what it takes at its share of max_bytes and feeds the atomic total
 * that bytes() reads without the lock.
 */
#include "store/token_memo.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "base/parallel.hpp"

namespace kivo::store {

// --- TextIndex ---

void TextIndex::insert(uint64_t hash, uint32_t position) {
  // Growing first leaves a free slot for the probe below to end on.
  slots_.grow_to(size_ + 1);
  // The test never matches, so the probe passes every taken slot and returns the free one where
  // this hash's sequence stops.
  Slot* slot = slots_.find(static_cast<uint32_t>(hash), [](const Slot&) { return false; });
  *slot = {static_cast<uint32_t>(hash), position + 1};
  ++size_;
}

// --- TokenMemo ---

uint64_t TokenMemo::hash(std::string_view text) {
  // This one hash supplies both the shard (its top three bits) and the slot (its low 32 bits).
  return std::hash<std::string_view>{}(text);
}

std::optional<TokenMemo::Answer> TokenMemo::Shard::find(std::string_view text,
                                                        uint64_t hash) const {
  const Slot* slot = slots.find(static_cast<uint32_t>(hash), [text](const Slot& held) {
    uint32_t size = 0;
    std::memcpy(&size, held.record, sizeof size);
    // The stored size is compared first, so memcmp never reads past the text of a shorter record.
    return size == text.size() && std::memcmp(held.record + sizeof size, text.data(), size) == 0;
  });
  // A free slot means the text is not kept. The value follows the text in the record, and its
  // length is value_size without the token bit.
  if (slot == nullptr || !slot->taken()) return std::nullopt;
  const char* stored = slot->record + sizeof(uint32_t);
  return Answer{(slot->value_size & kTokenBit) != 0,
                std::string_view(stored + text.size(), slot->value_size & ~kTokenBit)};
}

const char* TokenMemo::Shard::store(std::string_view text, std::string_view value) {
  const uint32_t size = static_cast<uint32_t>(text.size());
  const size_t length = sizeof size + text.size() + value.size();
  // held grows by whatever the arena newly allocated, which is zero when the record fits the
  // current block.
  const size_t before = records.bytes();
  char* record = records.reserve(length);
  held += records.bytes() - before;
  std::memcpy(record, &size, sizeof size);
  // An empty view's data() may be null, and memcpy needs valid pointers even for zero bytes, hence
  // the guards.
  if (!text.empty()) std::memcpy(record + sizeof size, text.data(), text.size());
  if (!value.empty()) std::memcpy(record + sizeof size + text.size(), value.data(), value.size());
  return record;
}

void TokenMemo::Shard::grow_to(size_t entries) {
  const size_t before = slots.bytes();
  slots.grow_to(entries);
  held += slots.bytes() - before;
}

void TokenMemo::Shard::add(const Learned& one, uint64_t hash, size_t bound) {
  // A text or value past 2 GiB is never asked about; kept out all the same,
  // since the sizes are kept in 32 bits.
  if (held >= bound || one.text.size() >= kTokenBit || one.answer.value.size() >= kTokenBit) {
    return;
  }
  // A text already kept keeps its first answer, and a later one is dropped.
  if (find(one.text, hash)) return;
  // Room is made before storing, so that the always-false probe below lands on a free slot.
  grow_to(size + 1);
  // For example, a token whose value has 5 bytes gets 0x80000005.
  const uint32_t value_size =
      static_cast<uint32_t>(one.answer.value.size()) | (one.answer.token ? kTokenBit : 0);
  const char* record = store(one.text, one.answer.value);
  *slots.find(static_cast<uint32_t>(hash), [](const Slot&) { return false; }) = {
      static_cast<uint32_t>(hash), value_size, record};
  ++size;
}

void TokenMemo::add(std::span<const Learned> learned) {
  add(learned.size(), [&](size_t i) { return learned[i]; });
}

void TokenMemo::make_room(size_t count) {
  // A shard's share, with some to spare (the hashes share the texts out
  // about evenly), as far as its bound can hold them (a slot and a short
  // record: 64 bytes).
  const size_t share = count / kShards + count / (8 * kShards) + 1;
  // For a count of 80000, the share is 10000 + 1250 + 1 = 11251 per shard, and a shard with 640
  // KiB left under its bound gets at most 10240 more.
  for (Shard& shard : shards_) {
    // std::min stops the subtraction from wrapping, since one add may push held past the bound it
    // checked beforehand.
    const size_t room = (shard_bound() - std::min(shard.held, shard_bound())) / 64;
    shard.grow_to(shard.size + std::min(share, room));
  }
  count_bytes();
}

void TokenMemo::count_bytes() {
  size_t held = 0;
  for (const Shard& shard : shards_) held += shard.held;
  // Stored as one atomic value, so bytes() reads a finished sum without the lock.
  bytes_ = held;
}

void TokenMemo::reserve(size_t count) {
  std::lock_guard lock(mutex_);
  make_room(count);
}

void TokenMemo::add(size_t count, const std::function<Learned(size_t)>& learned) {
  add(count, learned, [&](size_t i) { return hash(learned(i).text); });
}

void TokenMemo::add(size_t count, const std::function<Learned(size_t)>& learned,
                    const std::function<uint64_t(size_t)>& hash_of) {
  std::lock_guard lock(mutex_);
  // In batches whose slots are fetched from memory together.
  auto add_each = [&](size_t n, const auto& number, const auto& hash_of_number) {
    std::array<Learned, kBatch> batch;
    std::array<uint64_t, kBatch> hashes{};
    size_t held = 0;
    auto take_batch = [&] {
      for (size_t i = 0; i < held; ++i) {
        shards_[shard_of(hashes[i])].add(batch[i], hashes[i], shard_bound());
      }
      held = 0;
    };
    for (size_t i = 0; i < n; ++i) {
      const size_t at = number(i);
      batch[held] = learned(at);
      hashes[held] = hash_of_number(at);
      // Each slot is prefetched as its answer is gathered, so most of a batch's 32 slots are in
      // cache by the time take_batch adds them.
      prefetch_slot(hashes[held]);
      if (++held == kBatch) take_batch();
    }
    take_batch();
  };
  // Below kAddInParts, answers go in input order on this thread.
  if (count < kAddInParts) {
    add_each(
        count, [](size_t i) { return i; }, hash_of);
    count_bytes();
    return;
  }
  // Many answers: room for the whole batch at once rather than a doubling
  // after another, each text hashed once, and each shard takes its own on a
  // thread of its own.
  make_room(count);
  std::vector<uint64_t> hashes(count);
  // Hashes are computed in eight equal index ranges, one thread each, and stored so that each text
  // is hashed once.
  run_in_parallel(kShards, [&](size_t part) {
    for (size_t i = count * part / kShards; i < count * (part + 1) / kShards; ++i) {
      hashes[i] = hash_of(i);
    }
  });
  std::array<std::vector<uint32_t>, kShards> of_shard;
  for (std::vector<uint32_t>& numbers : of_shard) numbers.reserve(count / kShards * 9 / 8 + 16);
  // Indices go to their shard's list in input order, so within a shard the first of duplicate
  // texts still wins.
  for (size_t i = 0; i < count; ++i)
    of_shard[shard_of(hashes[i])].push_back(static_cast<uint32_t>(i));
  // Each thread touches only its own shard, so no lock beyond the exclusive one already held is
  // needed.
  run_in_parallel(kShards, [&](size_t shard) {
    const std::vector<uint32_t>& numbers = of_shard[shard];
    add_each(
        numbers.size(), [&](size_t i) { return numbers[i]; },
        [&](size_t at) { return hashes[at]; });
  });
  count_bytes();
}

size_t TokenMemo::size() const {
  std::shared_lock lock(mutex_);
  size_t size = 0;
  for (const Shard& shard : shards_) size += shard.size;
  return size;
}

std::shared_ptr<TokenMemo> token_memo(const FileItems& items, size_t max_bytes) {
  constexpr std::string_view kItem = "token memo";
  // A kept memo is returned to every caller for this file version.
  if (auto held = items.find(kItem)) {
    // Kept as const like every item; the memo guards its own changes.
    return std::const_pointer_cast<TokenMemo>(std::static_pointer_cast<const TokenMemo>(held));
  }
  auto memo = std::make_shared<TokenMemo>(max_bytes);
  // The cache sizes the item through bytes(), which reads the atomic total without the lock.
  items.keep(kItem, memo, [raw = memo.get()] { return raw->bytes(); });
  return memo;
}

}  // namespace kivo::store
