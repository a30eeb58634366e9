// Tokens: the text "{prefix}_{n}" that stands for one real value.
// One TokenRegistry lives for one preparation of a dataset; within it a
// value keeps the first token it was given whatever prefix a later caller
// asks for, and each prefix numbers its new values from 1. Values are
// compared as exact bytes.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text_hash.hpp"
#include "platform/system.hpp"
#include "store/text_table.hpp"
#include "store/token_text.hpp"

namespace kivo::pseudo {

using CounterMap = std::unordered_map<std::string, uint64_t, TextHash, std::equal_to<>>;

// Value -> token for millions of values, the counters in a CounterMap: a
// value keeps its first token, a new one gets its prefix's next number.
// Entries are kept in the order first added, their texts in blocks that
// never move (views of them stay valid while the table lives), indexed by an
// open-addressing hash table up to three quarters full: some 30 bytes and no
// allocation per value, where a node-based map spends two allocations and a
// scattered node on each.
class TokenTable {
 public:
  struct Entry {
    std::string_view value;
    std::string_view token;
  };
  struct Added {
    size_t entry;
    bool is_new;
  };

  // The value's entry: the one it has, else a new one whose token is
  // "{prefix}_{n}" with the prefix's next number in `counters`.
  Added add(std::string_view value, std::string_view prefix, CounterMap& counters);
  // The same for a value whose hash(value) is known.
  Added add(std::string_view value, uint64_t hash, std::string_view prefix, CounterMap& counters);
  // Room for `more` new entries: the table does not grow while that many
  // are added (growing moves every slot and faults in fresh memory).
  void reserve(size_t more);
  // While other threads look values up (find, token_of, operator[] and the
  // look-ups by hash), one thread may add values if nothing the readers
  // reach moves: from hold_still until let_move, an add that must move the
  // slots (to grow) first calls `before_moving`, which must end those
  // look-ups, once. A value added is found by a reader from the moment its
  // slot is filled, with its texts and its entry in place.
  void hold_still(std::function<void()> before_moving) {
    before_moving_ = std::move(before_moving);
  }
  void let_move() { before_moving_ = nullptr; }
  // The place of the value's entry, if it has one.
  std::optional<size_t> find(std::string_view value) const;
  // The same for a value whose hash(value) is known.
  std::optional<size_t> find(std::string_view value, uint64_t hash) const;
  // The value's token, if it has one.
  std::optional<std::string_view> token_of(std::string_view value) const;

  // Many values in batches of kBatch: the slots, then the records, of a
  // batch's values are asked of memory together before `each(value, hash)`
  // looks at the first, one wait for memory per batch instead of two per
  // value. The values are `texts` cut at `ends` (each value's end offset),
  // in order; callers that gather values hand them over kBatch at a time.
  static constexpr size_t kBatch = 32;
  template <class Each>
  void in_batches(std::string_view texts, std::span<const size_t> ends, Each each) const {
    std::array<std::string_view, kBatch> batch;
    std::array<uint64_t, kBatch> hashes{};
    size_t begin = 0;
    for (size_t at = 0; at < ends.size(); at += kBatch) {
      const size_t held = std::min(kBatch, ends.size() - at);
      for (size_t k = 0; k < held; ++k) {
        batch[k] = texts.substr(begin, ends[at + k] - begin);
        begin = ends[at + k];
        hashes[k] = hash(batch[k]);
        prefetch_slot(hashes[k]);
      }
      for (size_t k = 0; k < held; ++k) prefetch_record(hashes[k]);
      for (size_t k = 0; k < held; ++k) each(batch[k], hashes[k]);
    }
  }
  // A look-up by a value's hash, to be checked at its use (token_if).
  struct Found {
    const char* record = nullptr;  // null when the value has no entry
  };
  Found find_record(std::string_view value, uint64_t hash) const;
  // The hash the table files `value` under, and the hints to memory that
  // in_batches gives.
  static uint64_t hash(std::string_view value);
  void prefetch_slot(uint64_t hash) const;
  void prefetch_record(uint64_t hash) const;
  // The token of `value` when `found` is a look-up of exactly that value;
  // nothing otherwise.
  static std::optional<std::string_view> token_if(Found found, std::string_view value);
  static void prefetch(Found found) { __builtin_prefetch(found.record); }
  size_t size() const { return size_; }
  Entry operator[](size_t i) const {
    const auto [block, at] = place_of(i);
    return entry_of(static_cast<const char* const*>(records_[block].get())[at]);
  }

 private:
  // An entry's record: the sizes of its value and its token, then their
  // texts.
  struct Sizes {
    uint32_t value;
    uint32_t token;
  };
  static Entry entry_of(const char* record) {
    Sizes sizes;
    std::memcpy(&sizes, record, sizeof sizes);
    const char* at = record + sizeof sizes;
    return {{at, sizes.value}, {at + sizes.value, sizes.token}};
  }
  // The entries' records in blocks that never move, so that an entry is
  // never copied and a reader may look at one while entries are added: the
  // first block holds 2^kFirstBlockBits records, each later one twice as
  // many as the one before. Pages of a block are only taken as records are
  // written into them.
  static constexpr unsigned kFirstBlockBits = 10;
  static constexpr size_t kBlocks = 33 - kFirstBlockBits;  // for 2^32 entries
  // The block of entry `i`, and its place there.
  static std::pair<size_t, size_t> place_of(size_t i) {
    const size_t counted = i + (size_t{1} << kFirstBlockBits);
    const auto top = static_cast<unsigned>(std::bit_width(counted) - 1);
    return {top - kFirstBlockBits, counted - (size_t{1} << top)};
  }
  // A used slot: the upper half of its value's hash, its entry's place, and
  // its entry's record, so that a look-up reads the slot and one place of
  // memory.
  // The record is set last (released), and read first (acquired), so that a
  // reader that finds it set sees the rest of the slot and the texts.
  struct Slot {
    uint32_t hash = 0;
    uint32_t entry = 0;
    const char* record = nullptr;  // null when the slot is free
    bool taken() const {
      return std::atomic_ref(const_cast<const char*&>(record)).load(std::memory_order_acquire) !=
             nullptr;
    }
  };
  // The slot holding the value, else the free slot where it would go.
  Slot* find_slot(std::string_view value, uint64_t hash) const;

  std::array<platform::LargeMemory, kBlocks> records_;
  size_t size_ = 0;
  std::function<void()> before_moving_;
  // Slots and text in large blocks, which fault a huge page at a time.
  static constexpr unsigned kMostFullPercent = 75;
  store::ProbeTable<Slot> slots_{1024, kMostFullPercent};
  store::TextArena texts_{size_t{2} << 20};
};

// The registry of one build: every token of the build, whether given to an
// identifier column's value, to a value found in free text or to a labelled
// document value, with the counters of their prefixes. Entries are never
// changed or removed; they are walked in the order first registered.
class TokenRegistry {
 public:
  using Entry = TokenTable::Entry;

  // The value's token: the one it already has, else "{prefix}_{n}" with the
  // prefix's next number, registered for the value. The text stays valid
  // while the registry lives.
  std::string_view allocate_token(std::string_view prefix, std::string_view value) {
    return table_[table_.add(value, prefix, counters_).entry].token;
  }
  // The same for a value whose TokenTable::hash is known, giving its entry.
  TokenTable::Added add(std::string_view value, uint64_t hash, std::string_view prefix) {
    return table_.add(value, hash, prefix, counters_);
  }
  std::optional<std::string_view> token_of(std::string_view value) const {
    return table_.token_of(value);
  }
  size_t size() const { return table_.size(); }
  Entry operator[](size_t i) const { return table_[i]; }
  // The entries in the order first registered.
  auto entries() const {
    return std::views::iota(size_t{0}, size()) |
           std::views::transform([this](size_t i) { return table_[i]; });
  }
  const CounterMap& counters() const { return counters_; }
  // The table, for look-ups in batches and room reserved ahead.
  TokenTable& table() { return table_; }
  const TokenTable& table() const { return table_; }

 private:
  TokenTable table_;
  CounterMap counters_;
};

// The prefix of an identifier column's tokens (defined with the token's text).
using store::token_prefix;

}  // namespace kivo::pseudo
