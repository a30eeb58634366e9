// The two halves of a hash table of texts. TextArena keeps copies of bytes
// in blocks that never move: what it hands out stays valid for its life.
// ProbeTable<Slot> finds slots by linear probing from the slot a hash's bits
// pick, and is never fuller than the share of its slots it was made with
// (half, unless told otherwise). A slot is free as long as it equals Slot{};
// it has a member `hash` (the bits kept of its text's hash, whose low 32 bits
// pick its home) and says by `taken()` whether it is in use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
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
// several tables: the hash's top bits, so the tables pick their slots by
// other bits (a ProbeTable by a tag of the low half).
inline size_t share_of(uint64_t hash, size_t shares) {
  return static_cast<size_t>(((hash >> 32) * shares) >> 32);
}

template <class Slot>
class ProbeTable {
 public:
  using Tag = decltype(Slot::hash);

  // The first grow_to() makes `first_slots` slots, or more. At most
  // `most_full_percent` (below 100) of the slots are taken; growing
  // multiplies them by 100 / most_full_percent at least. A fuller table
  // takes less memory for longer probes: at three quarters a look-up of a
  // text not held reads about eight slots on average, at one half three.
  explicit ProbeTable(size_t first_slots, unsigned most_full_percent = 50)
      : first_slots_(first_slots), most_full_percent_(most_full_percent) {}

  // The slot whose tag is `tag` and for which `same(slot)` holds, else the
  // free slot where such a slot would go; nullptr while there are no slots.
  template <class Same>
  Slot* find(Tag tag, Same same) const {
    if (count_ == 0) return nullptr;
    for (size_t at = home_of(tag);;) {
      Slot& slot = slots_[at];
      if (!slot.taken() || (slot.hash == tag && same(static_cast<const Slot&>(slot)))) {
        return &slot;
      }
      if (++at == count_) at = 0;
    }
  }
  // The slot a probe for `tag` starts from; nullptr while there are none.
  const Slot* home(Tag tag) const { return count_ == 0 ? nullptr : &slots_[home_of(tag)]; }
  // Can `entries` slots be taken without growing?
  bool has_room(size_t entries) const { return entries * 100 <= count_ * most_full_percent_; }
  // Room for `entries` taken slots, the taken ones moving to their new
  // places where the slots grow. Slots found before are no longer valid
  // when it grew.
  void grow_to(size_t entries);
  size_t slot_count() const { return count_; }
  size_t bytes() const { return count_ * sizeof(Slot); }

 private:
  // The tag's low 32 bits scaled to the slots (multiply and shift): their
  // top bits pick the home, whatever the number of slots.
  size_t home_of(Tag tag) const {
    return static_cast<size_t>((uint64_t{static_cast<uint32_t>(tag)} * count_) >> 32);
  }

  size_t first_slots_;
  unsigned most_full_percent_;
  platform::LargeMemory memory_;
  Slot* slots_ = nullptr;
  size_t count_ = 0;  // at most 2^32, for home_of
};

template <class Slot>
void ProbeTable<Slot>::grow_to(size_t entries) {
  if (count_ != 0 && has_room(entries)) return;
  constexpr size_t kMostSlots = size_t{1} << 32;
  const size_t least = (entries * 100 + most_full_percent_ - 1) / most_full_percent_;
  const size_t wanted =
      std::min(kMostSlots, std::max({first_slots_, least, count_ * 100 / most_full_percent_}));
  if (wanted * most_full_percent_ < entries * 100) throw std::length_error("probe table is full");
  if (wanted == count_) return;
  platform::LargeMemory memory = platform::allocate_large(wanted * sizeof(Slot));
  Slot* fresh = static_cast<Slot*>(memory.get());
  std::uninitialized_fill_n(fresh, wanted, Slot{});
  std::swap(memory, memory_);
  std::swap(fresh, slots_);
  const size_t old_count = std::exchange(count_, wanted);
  // Homes keep the order of their tags, so that the slots are read and
  // written in one sweep each, bar the probes that wrap past the end.
  for (size_t i = 0; i < old_count; ++i) {
    const Slot& held = fresh[i];
    if (!held.taken()) continue;
    size_t at = home_of(held.hash);
    while (slots_[at].taken()) {
      if (++at == count_) at = 0;
    }
    slots_[at] = held;
  }
}

}  // namespace kivo::store
