// The two halves of a hash table of texts. TextArena keeps copies of bytes
// in blocks that never move: what it hands out stays valid for its life.
// ProbeTable<Slot> finds slots by linear probing from the slot a hash's bits
// pick, and is never more than half full. A slot is free as long as it equals
// Slot{}; it has a member `hash` (the bits kept of its text's hash, which
// pick its home) and says by `taken()` whether it is in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/system.hpp"

namespace kivo::store {

class TextArena {
 public:
  // Blocks are at least `block_bytes` long, and larger for a larger ask;
  // with `largest_block`, each block after the first is twice as long as the
  // one before, up to that.
  explicit TextArena(size_t block_bytes) : TextArena(block_bytes, block_bytes) {}
  TextArena(size_t first_block, size_t largest_block)
      : next_block_(first_block), largest_block_(largest_block) {}
  // A first block of `first_block` bytes, then blocks of `later_blocks`.
  static TextArena first_then(size_t first_block, size_t later_blocks) {
    TextArena arena(first_block, later_blocks);
    arena.doubling_ = false;
    return arena;
  }
  // Room for `size` bytes, which stays in place.
  char* reserve(size_t size);
  // The bytes of the blocks held.
  size_t bytes() const { return bytes_; }
  // Takes over the blocks of `other`: what it handed out stays valid, now
  // held by this arena. New room still comes from this arena's own blocks.
  void absorb(TextArena&& other);

 private:
  size_t next_block_;
  size_t largest_block_;
  bool doubling_ = true;
  std::vector<platform::LargeMemory> blocks_;
  char* free_ = nullptr;  // room left in the last block
  size_t free_bytes_ = 0;
  size_t bytes_ = 0;
};

// Which of `shares` tables holds the text of `hash`, for texts split over
// several tables: the hash's top bits, since a table's slots are picked by
// its low bits.
inline size_t share_of(uint64_t hash, size_t shares) {
  return static_cast<size_t>(((hash >> 32) * shares) >> 32);
}

template <class Slot>
class ProbeTable {
 public:
  using Tag = decltype(Slot::hash);

  // The first grow_to() makes `first_slots` slots (a power of two), or more.
  explicit ProbeTable(size_t first_slots) : first_slots_(first_slots) {}

  // The slot whose tag is `tag` and for which `same(slot)` holds, else the
  // free slot where such a slot would go; nullptr while there are no slots.
  template <class Same>
  Slot* find(Tag tag, Same same) const {
    if (count_ == 0) return nullptr;
    const size_t mask = count_ - 1;
    for (size_t at = tag & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (!slot.taken() || (slot.hash == tag && same(static_cast<const Slot&>(slot)))) {
        return &slot;
      }
    }
  }
  // The slot a probe for `tag` starts from; nullptr while there are none.
  const Slot* home(Tag tag) const { return count_ == 0 ? nullptr : &slots_[tag & (count_ - 1)]; }
  // Room for `entries` taken slots: the slots double until they are at most
  // half full, the taken ones moving to their new places. Slots found
  // before are no longer valid when it grew.
  void grow_to(size_t entries);
  size_t slot_count() const { return count_; }
  size_t bytes() const { return count_ * sizeof(Slot); }

 private:
  size_t first_slots_;
  platform::LargeMemory memory_;
  Slot* slots_ = nullptr;
  size_t count_ = 0;  // a power of two, or 0
};

template <class Slot>
void ProbeTable<Slot>::grow_to(size_t entries) {
  size_t wanted = count_ == 0 ? first_slots_ : count_;
  while (entries * 2 > wanted) wanted *= 2;
  if (wanted == count_) return;
  platform::LargeMemory memory = platform::allocate_large(wanted * sizeof(Slot));
  Slot* fresh = static_cast<Slot*>(memory.get());
  std::uninitialized_fill_n(fresh, wanted, Slot{});
  const size_t mask = wanted - 1;
  for (size_t i = 0; i < count_; ++i) {
    const Slot& held = slots_[i];
    if (!held.taken()) continue;
    size_t at = held.hash & mask;
    while (fresh[at].taken()) at = (at + 1) & mask;
    fresh[at] = held;
  }
  memory_ = std::move(memory);
  slots_ = fresh;
  count_ = wanted;
}

}  // namespace kivo::store
