/*
 * Maps value texts to tokens with open addressing. A value is hashed once, and the hash's upper 32
 * bits pick where probing starts in slots_; each probe compares the held record's value bytes. add
 * writes a new record (two 32-bit sizes, the value bytes, then the token) into texts_ and files
 * its pointer in records_' blocks. It publishes the slot last, with a release store. Batched
 * readers pair the prefetch calls with find_record and token_if.
 */
#include "pseudo/tokens.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "store/token_text.hpp"

namespace kivo::pseudo {

namespace {

uint64_t hash_text(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

// Slots store only these 32 bits, so prefetch_record can compare a slot's stored hash against them
// without reading the record.
uint32_t upper_half(uint64_t hash) {
  return static_cast<uint32_t>(hash >> 32);
}

}  // namespace

// Probing from the slot the hash's upper half picks.
TokenTable::Slot* TokenTable::find_slot(std::string_view value, uint64_t hash) const {
  return slots_.find(upper_half(hash),
                     [value](const Slot& held) { return entry_of(held.record).value == value; });
}

std::optional<size_t> TokenTable::find(std::string_view value) const {
  return find(value, hash_text(value));
}

std::optional<size_t> TokenTable::find(std::string_view value, uint64_t hash) const {
  const Slot* slot = find_slot(value, hash);
  if (slot == nullptr || !slot->taken()) return std::nullopt;
  return slot->entry;
}

std::optional<std::string_view> TokenTable::token_of(std::string_view value) const {
  const Slot* slot = find_slot(value, hash_text(value));
  if (slot == nullptr || !slot->taken()) return std::nullopt;
  return entry_of(slot->record).token;
}

uint64_t TokenTable::hash(std::string_view value) {
  return hash_text(value);
}

void TokenTable::prefetch_slot(uint64_t hash) const {
  if (const Slot* slot = slots_.home(upper_half(hash))) __builtin_prefetch(slot);
}

void TokenTable::prefetch_record(uint64_t hash) const {
  const Slot* slot = slots_.home(upper_half(hash));
  // Only the home slot is checked; when it is free or holds another hash, nothing is prefetched.
  if (slot != nullptr && slot->taken() && slot->hash == upper_half(hash)) {
    __builtin_prefetch(slot->record);
  }
}

TokenTable::Found TokenTable::find_record(std::string_view value, uint64_t hash) const {
  const Slot* slot = find_slot(value, hash);
  if (slot == nullptr || !slot->taken()) return {};
  return {slot->record};
}

std::optional<std::string_view> TokenTable::token_if(Found found, std::string_view value) {
  if (found.record == nullptr) return std::nullopt;
  const Entry entry = entry_of(found.record);
  // The bytes decide, so a Found taken from a look-up of another value gives nothing.
  if (entry.value != value) return std::nullopt;
  return entry.token;
}

void TokenTable::reserve(size_t more) {
  slots_.grow_to(size_ + more);
}

TokenTable::Added TokenTable::add(std::string_view value, std::string_view prefix,
                                  CounterMap& counters) {
  return add(value, hash_text(value), prefix, counters);
}

TokenTable::Added TokenTable::add(std::string_view value, uint64_t hash, std::string_view prefix,
                                  CounterMap& counters) {
  auto moving = [this] {
    // exchange clears before_moving_ before the call, so it runs at most once per hold_still even
    // when several growths follow.
    if (before_moving_) std::exchange(before_moving_, nullptr)();
  };
  if (slots_.slot_count() == 0) {
    moving();
    slots_.grow_to(0);
  }
  Slot* slot = find_slot(value, hash);
  if (slot->taken()) return {slot->entry, false};
  if (size_ >= UINT32_MAX) throw std::length_error("token table is full");
  if (!slots_.has_room(size_ + 1)) {
    moving();
    slots_.grow_to(size_ + 1);
    // Growing moves every slot, so the free slot found before is stale and is searched again.
    slot = find_slot(value, hash);
  }
  auto counter = counters.find(prefix);
  // A prefix seen for the first time starts at 0, so its first token gets number 1.
  if (counter == counters.end()) counter = counters.emplace(std::string(prefix), 0).first;
  const uint64_t number = ++counter->second;
  // The token is written in place: this runs once per new value, millions
  // of times in a build.
  const size_t token_size = store::token_size(prefix, number);
  if (value.size() > UINT32_MAX || token_size > UINT32_MAX)
    throw std::length_error("value too long for the token table");
  const Sizes sizes{static_cast<uint32_t>(value.size()), static_cast<uint32_t>(token_size)};
  char* record = texts_.reserve(sizeof sizes + value.size() + token_size);
  std::memcpy(record, &sizes, sizeof sizes);
  char* at = record + sizeof sizes;
  std::memcpy(at, value.data(), value.size());
  store::write_token(at + value.size(), prefix, number);
  // Example: entry 0 is block 0, place 0; entry 1024 is block 1, place 0, and that block's 2048
  // pointers are allocated here.
  const auto [block, place] = place_of(size_);
  if (place == 0) {
    records_[block] =
        platform::allocate_large((size_t{1} << (block + kFirstBlockBits)) * sizeof(const char*));
  }
  static_cast<const char**>(records_[block].get())[place] = record;
  const auto entry = static_cast<uint32_t>(size_++);
  slot->hash = upper_half(hash);
  slot->entry = entry;
  // hash and entry are written before this release store, so a reader whose acquire load in
  // taken() sees the record also sees them and the texts.
  std::atomic_ref(slot->record).store(record, std::memory_order_release);
  return {entry, true};
}

}  // namespace kivo::pseudo
