#include "store/token_memo.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace kivo::store {

// --- TextIndex ---

void TextIndex::place(Slot slot) {
  const size_t mask = slots_.size() - 1;
  size_t at = slot.hash & mask;
  while (slots_[at].position != 0) at = (at + 1) & mask;
  slots_[at] = slot;
}

void TextIndex::insert(uint64_t hash, uint32_t position) {
  if ((size_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    for (const Slot& slot : old) {
      if (slot.position != 0) place(slot);
    }
  }
  place({static_cast<uint32_t>(hash), position + 1});
  ++size_;
}

// --- TokenMemo ---

uint64_t TokenMemo::hash(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

std::optional<TokenMemo::Answer> TokenMemo::find(std::string_view text, uint64_t hash) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  const auto low = static_cast<uint32_t>(hash);
  for (size_t at = low & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.record == nullptr) return std::nullopt;
    if (slot.hash != low) continue;
    uint32_t size = 0;
    std::memcpy(&size, slot.record, sizeof size);
    const char* stored = slot.record + sizeof size;
    if (size != text.size() || std::memcmp(stored, text.data(), size) != 0) continue;
    return Answer{(slot.value_size & kTokenBit) != 0,
                  std::string_view(stored + size, slot.value_size & ~kTokenBit)};
  }
}

void TokenMemo::place(const Slot& slot) {
  const size_t mask = slots_.size() - 1;
  size_t at = slot.hash & mask;
  while (slots_[at].record != nullptr) at = (at + 1) & mask;
  slots_[at] = slot;
}

const char* TokenMemo::store(std::string_view text, std::string_view value) {
  const uint32_t size = static_cast<uint32_t>(text.size());
  const size_t length = sizeof size + text.size() + value.size();
  if (length > free_bytes_) {
    const size_t block = std::max(length, kBlockBytes);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
    free_ = blocks_.back().get();
    free_bytes_ = block;
    held_ += block;
  }
  char* record = free_;
  std::memcpy(record, &size, sizeof size);
  if (!text.empty()) std::memcpy(record + sizeof size, text.data(), text.size());
  if (!value.empty()) std::memcpy(record + sizeof size + text.size(), value.data(), value.size());
  free_ += length;
  free_bytes_ -= length;
  return record;
}

void TokenMemo::grow_to(size_t entries) {
  size_t wanted = slots_.empty() ? 1024 : slots_.size();
  while (entries * 2 > wanted) wanted *= 2;
  if (wanted == slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(wanted, Slot{});
  held_ += (slots_.size() - old.size()) * sizeof(Slot);
  for (const Slot& slot : old) {
    if (slot.record != nullptr) place(slot);
  }
}

void TokenMemo::add(std::span<const Learned> learned) {
  std::lock_guard lock(mutex_);
  // Room for the whole batch at once rather than a doubling after another,
  // as far as the bound can hold it (a slot and a short record: 64 bytes).
  grow_to(
      std::min(size_ + learned.size(), size_ + (max_bytes_ - std::min(held_, max_bytes_)) / 64));
  for (const Learned& one : learned) {
    // A text or value past 2 GiB is never asked about; kept out all the same,
    // since the sizes are kept in 32 bits.
    if (held_ >= max_bytes_ || one.text.size() >= kTokenBit ||
        one.answer.value.size() >= kTokenBit) {
      continue;
    }
    const uint64_t full = hash(one.text);
    if (find(one.text, full)) continue;
    grow_to(size_ + 1);
    const uint32_t value_size =
        static_cast<uint32_t>(one.answer.value.size()) | (one.answer.token ? kTokenBit : 0);
    place({static_cast<uint32_t>(full), value_size, store(one.text, one.answer.value)});
    ++size_;
  }
  bytes_ = held_;
}

size_t TokenMemo::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::shared_ptr<TokenMemo> token_memo(const FileItems& items, size_t max_bytes) {
  constexpr std::string_view kItem = "token memo";
  if (auto held = items.find(kItem)) {
    // Kept as const like every item; the memo guards its own changes.
    return std::const_pointer_cast<TokenMemo>(std::static_pointer_cast<const TokenMemo>(held));
  }
  auto memo = std::make_shared<TokenMemo>(max_bytes);
  items.keep(kItem, memo, [raw = memo.get()] { return raw->bytes(); });
  return memo;
}

}  // namespace kivo::store
