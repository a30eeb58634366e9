#include "pseudo/tokens.hpp"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kivo::pseudo {

std::string allocate_token(TokenMap& tokens, CounterMap& counters, std::string_view prefix,
                           std::string_view value) {
  if (auto found = tokens.find(value); found != tokens.end()) return found->second;
  auto counter = counters.find(prefix);
  if (counter == counters.end()) counter = counters.emplace(std::string(prefix), 0).first;
  return tokens.emplace(std::string(value), fmt::format("{}_{}", prefix, ++counter->second))
      .first->second;
}

namespace {

constexpr size_t kTextBlock = size_t{2} << 20;
constexpr size_t kFirstSlots = 1024;

uint64_t hash_text(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

uint32_t upper_half(uint64_t hash) {
  return static_cast<uint32_t>(hash >> 32);
}

// A record's two sizes, as stored before its texts.
struct Sizes {
  uint32_t value;
  uint32_t token;
};

Sizes sizes_of(const char* record) {
  Sizes sizes;
  std::memcpy(&sizes, record, sizeof sizes);
  return sizes;
}

}  // namespace

// Linear probing from the slot the hash's upper half picks.
size_t TokenTable::find_slot(std::string_view value, uint64_t hash) const {
  const size_t mask = slot_count_ - 1;
  const uint32_t tag = upper_half(hash);
  for (size_t slot = tag & mask;; slot = (slot + 1) & mask) {
    const Slot& held = slots_[slot];
    if (held.record == nullptr) return slot;
    if (held.hash != tag || sizes_of(held.record).value != value.size()) continue;
    if (std::memcmp(held.record + sizeof(Sizes), value.data(), value.size()) == 0) return slot;
  }
}

std::optional<size_t> TokenTable::find(std::string_view value) const {
  if (slot_count_ == 0) return std::nullopt;
  const Slot& slot = slots_[find_slot(value, hash_text(value))];
  if (slot.record == nullptr) return std::nullopt;
  return slot.entry;
}

std::optional<std::string_view> TokenTable::token_of(std::string_view value) const {
  if (slot_count_ == 0) return std::nullopt;
  const Slot& slot = slots_[find_slot(value, hash_text(value))];
  if (slot.record == nullptr) return std::nullopt;
  const Sizes sizes = sizes_of(slot.record);
  return std::string_view(slot.record + sizeof(Sizes) + sizes.value, sizes.token);
}

TokenTable::Added TokenTable::add(std::string_view value, std::string_view prefix,
                                  CounterMap& counters) {
  const uint64_t hash = hash_text(value);
  if (slot_count_ == 0) grow();
  size_t slot = find_slot(value, hash);
  if (slots_[slot].record != nullptr) return {slots_[slot].entry, false};
  if (entries_.size() + 1 > slot_count_ / 2) {
    grow();
    slot = find_slot(value, hash);
  }
  if (entries_.size() >= UINT32_MAX) throw std::length_error("token table is full");
  auto counter = counters.find(prefix);
  if (counter == counters.end()) counter = counters.emplace(std::string(prefix), 0).first;
  const uint64_t number = ++counter->second;
  const size_t token_size = prefix.size() + 1 + fmt::formatted_size("{}", number);
  if (value.size() > UINT32_MAX || token_size > UINT32_MAX)
    throw std::length_error("value too long for the token table");
  const Sizes sizes{static_cast<uint32_t>(value.size()), static_cast<uint32_t>(token_size)};
  char* record = reserve_text(sizeof sizes + value.size() + token_size);
  std::memcpy(record, &sizes, sizeof sizes);
  char* at = record + sizeof sizes;
  std::memcpy(at, value.data(), value.size());
  fmt::format_to(at + value.size(), "{}_{}", prefix, number);
  const auto entry = static_cast<uint32_t>(entries_.size());
  entries_.push_back({at, sizes.value, sizes.token});
  slots_[slot] = {upper_half(hash), entry, record};
  return {entry, true};
}

char* TokenTable::reserve_text(size_t size) {
  if (size > free_size_) {
    const size_t block = std::max(size, kTextBlock);
    blocks_.push_back(platform::allocate_large(block));
    free_ = static_cast<char*>(blocks_.back().get());
    free_size_ = block;
  }
  char* at = free_;
  free_ += size;
  free_size_ -= size;
  return at;
}

// Doubles the slots; each entry's place comes from the hash half its slot
// kept.
void TokenTable::grow() {
  platform::LargeMemory old_memory = std::move(slot_memory_);
  const Slot* old = slots_;
  const size_t old_count = slot_count_;
  slot_count_ = old_count == 0 ? kFirstSlots : old_count * 2;
  slot_memory_ = platform::allocate_large(slot_count_ * sizeof(Slot));
  slots_ = static_cast<Slot*>(slot_memory_.get());
  std::uninitialized_fill_n(slots_, slot_count_, Slot{});
  const size_t mask = slot_count_ - 1;
  for (size_t i = 0; i < old_count; ++i) {
    const Slot& held = old[i];
    if (held.record == nullptr) continue;
    size_t slot = held.hash & mask;
    while (slots_[slot].record != nullptr) slot = (slot + 1) & mask;
    slots_[slot] = held;
  }
}

std::string token_prefix(std::string_view column_name) {
  std::string slug;
  bool pending_separator = false;
  for (size_t i = 0; i < column_name.size();) {
    char32_t cp = utf8::next(column_name, i);
    char c;
    if (is_ascii_alnum(cp)) {
      c = static_cast<char>(ascii_lower(cp));
    } else {
      pending_separator = true;
      continue;
    }
    if (pending_separator && !slug.empty()) slug += '_';
    pending_separator = false;
    slug += c;
  }
  if (slug.empty()) return "id";
  if (is_ascii_digit(slug[0])) return "id_" + slug;
  return slug;
}

}  // namespace kivo::pseudo
