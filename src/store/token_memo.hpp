// The answers of lookups in one vault version's `tokens` table, kept between
// calls: a text, and its real value or that it is no token. Only answers are
// kept, never an error. What was added stays in place for the memo's life, so
// the answers it hands out stay valid after its lock is released. Shared
// between threads. It is kept in shards by the texts' hashes, so that many
// answers are added in parts at once; a shard past its share of the bound
// takes nothing more, so the memo may refuse a text before the whole bound
// is reached.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "store/text_table.hpp"
#include "store/vault.hpp"
#include "store/vault_cache.hpp"

namespace kivo::store {

// Positions of texts held elsewhere, found by their hash: open addressing,
// at most half full. The caller's `same(position)` tells whether the text at
// a position is the one sought.
class TextIndex {
 public:
  template <class Same>
  std::optional<uint32_t> find(uint64_t hash, Same same) const {
    const Slot* slot = slots_.find(static_cast<uint32_t>(hash),
                                   [&](const Slot& held) { return same(held.position - 1); });
    if (slot == nullptr || !slot->taken()) return std::nullopt;
    return slot->position - 1;
  }
  // Files `position` under `hash`; it must not be filed yet.
  void insert(uint64_t hash, uint32_t position);
  size_t bytes() const { return slots_.bytes(); }

 private:
  struct Slot {
    uint32_t hash = 0;      // the hash's low bits, which also pick the slot
    uint32_t position = 0;  // 1 + the position; 0 when free
    bool taken() const { return position != 0; }
  };
  ProbeTable<Slot> slots_{1024};
  size_t size_ = 0;
};

class TokenMemo {
 public:
  struct Answer {
    bool token = false;      // the text is a token
    std::string_view value;  // its real value, when it is
  };
  struct Learned {
    std::string_view text;
    Answer answer;
  };

  explicit TokenMemo(size_t max_bytes) : max_bytes_(max_bytes) {}
  TokenMemo(const TokenMemo&) = delete;
  TokenMemo& operator=(const TokenMemo&) = delete;

  // The hash the memo files `text` under.
  static uint64_t hash(std::string_view text);
  // Many texts are looked up or added this many at a time, the slots of a
  // batch fetched from memory together: a large memo's slots are met at
  // random, each a wait for memory otherwise.
  static constexpr size_t kBatch = 32;

  // Holds a share of the memo's lock while it lives (readers never wait for
  // each other, only for additions); one per batch of lookups.
  class Reading {
   public:
    // The kept answer for `text` (whose hash is `hash`), or nothing. Its
    // value stays valid for the memo's life.
    std::optional<Answer> find(std::string_view text, uint64_t hash) const {
      return memo_->find(text, hash);
    }
    std::optional<Answer> find(std::string_view text) const { return find(text, hash(text)); }
    // Hints that find() will ask about the text of `hash` soon: the slot
    // first, then (once the slot is at hand) the record. A batch of texts
    // hinted before it is looked up waits for memory once, not per text.
    void prefetch_slot(uint64_t hash) const { memo_->prefetch_slot(hash); }
    void prefetch_record(uint64_t hash) const { memo_->prefetch_record(hash); }

   private:
    friend class TokenMemo;
    explicit Reading(const TokenMemo& memo) : memo_(&memo), lock_(memo.mutex_) {}
    const TokenMemo* memo_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  Reading read() const { return Reading(*this); }

  // Keeps the answers of texts not kept yet, as long as the bound allows.
  void add(std::span<const Learned> learned);
  // The same for learned(0) .. learned(count - 1), which may be called on
  // several threads at once.
  void add(size_t count, const std::function<Learned(size_t)>& learned);
  // The same, where hash_of(i) is hash() of learned(i)'s text.
  void add(size_t count, const std::function<Learned(size_t)>& learned,
           const std::function<uint64_t(size_t)>& hash_of);
  // Makes room for `count` more answers now, as far as the bound allows, so
  // that adding them later finds its memory ready.
  void reserve(size_t count);

  size_t size() const;
  // The memory it holds, in bytes; readable without the lock.
  size_t bytes() const { return bytes_.load(); }

 private:
  // An entry is one record in the blocks, its text's size (4 bytes), the
  // text, then the value; its slot holds what a lookup needs to reach it, so
  // that a hit costs the slot and the record's first bytes.
  struct Slot {
    uint32_t hash = 0;        // the hash's low bits, which also pick the slot
    uint32_t value_size = 0;  // the top bit set when the text is a token
    const char* record = nullptr;
    bool taken() const { return record != nullptr; }
  };
  static constexpr uint32_t kTokenBit = uint32_t{1} << 31;
  // Record blocks grow from 64 KiB to 2 MiB: a small memo stays small, and
  // the blocks of a large one ask for huge pages (far fewer first-touch
  // faults when a first export adds hundreds of thousands of answers).
  static constexpr size_t kFirstBlock = size_t{64} << 10;
  static constexpr size_t kLargestBlock = size_t{2} << 20;

  // The answers of the texts whose hashes' top bits name it, within its
  // share of the bound. Its slots are picked by the hash's low bits.
  struct Shard {
    TextArena records{kFirstBlock, kLargestBlock};
    ProbeTable<Slot> slots{1024};
    size_t size = 0;
    size_t held = 0;  // bytes of blocks and slots

    std::optional<Answer> find(std::string_view text, uint64_t hash) const;
    void grow_to(size_t entries);  // room for `entries`, at most half full
    // Keeps `one` (whose text's hash is `hash`) unless it is kept or the
    // shard's `bound` is reached.
    void add(const Learned& one, uint64_t hash, size_t bound);
    const char* store(std::string_view text, std::string_view value);
  };
  static constexpr size_t kShards = 8;
  static size_t shard_of(uint64_t hash) { return hash >> 61; }
  // From this many answers at once, each shard takes its own on a thread.
  static constexpr size_t kAddInParts = size_t{1} << 16;

  // Under mutex_.
  std::optional<Answer> find(std::string_view text, uint64_t hash) const {
    return shards_[shard_of(hash)].find(text, hash);
  }
  void prefetch_slot(uint64_t hash) const {
    if (const Slot* slot = shards_[shard_of(hash)].slots.home(static_cast<uint32_t>(hash))) {
      __builtin_prefetch(slot);
    }
  }
  void prefetch_record(uint64_t hash) const {
    const Slot* slot = shards_[shard_of(hash)].slots.home(static_cast<uint32_t>(hash));
    if (slot != nullptr && slot->record != nullptr && slot->hash == static_cast<uint32_t>(hash)) {
      __builtin_prefetch(slot->record);
    }
  }
  void make_room(size_t count);  // under mutex_: room for `count` more, within the bound
  size_t shard_bound() const { return max_bytes_ / kShards; }
  void count_bytes();  // under mutex_

  const size_t max_bytes_;
  mutable std::shared_mutex mutex_;
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> bytes_{0};
};

// The memo kept for the version of the file `items` views, or a new one,
// kept when the file is settled. Its memory counts inside the cache's bound;
// `max_bytes` bounds it alone.
std::shared_ptr<TokenMemo> token_memo(const FileItems& items, size_t max_bytes);

}  // namespace kivo::store
