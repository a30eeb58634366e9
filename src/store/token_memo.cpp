#include "store/token_memo.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

namespace kivo::store {

// --- TextIndex ---

void TextIndex::insert(uint64_t hash, uint32_t position) {
  slots_.grow_to(size_ + 1);
  Slot* slot = slots_.find(static_cast<uint32_t>(hash), [](const Slot&) { return false; });
  *slot = {static_cast<uint32_t>(hash), position + 1};
  ++size_;
}

// --- TokenMemo ---

uint64_t TokenMemo::hash(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

std::optional<TokenMemo::Answer> TokenMemo::find(std::string_view text, uint64_t hash) const {
  const Slot* slot = slots_.find(static_cast<uint32_t>(hash), [text](const Slot& held) {
    uint32_t size = 0;
    std::memcpy(&size, held.record, sizeof size);
    return size == text.size() && std::memcmp(held.record + sizeof size, text.data(), size) == 0;
  });
  if (slot == nullptr || !slot->taken()) return std::nullopt;
  const char* stored = slot->record + sizeof(uint32_t);
  return Answer{(slot->value_size & kTokenBit) != 0,
                std::string_view(stored + text.size(), slot->value_size & ~kTokenBit)};
}

const char* TokenMemo::store(std::string_view text, std::string_view value) {
  const uint32_t size = static_cast<uint32_t>(text.size());
  const size_t length = sizeof size + text.size() + value.size();
  const size_t before = records_.bytes();
  char* record = records_.reserve(length);
  held_ += records_.bytes() - before;
  std::memcpy(record, &size, sizeof size);
  if (!text.empty()) std::memcpy(record + sizeof size, text.data(), text.size());
  if (!value.empty()) std::memcpy(record + sizeof size + text.size(), value.data(), value.size());
  return record;
}

void TokenMemo::grow_to(size_t entries) {
  const size_t before = slots_.bytes();
  slots_.grow_to(entries);
  held_ += slots_.bytes() - before;
}

void TokenMemo::add(std::span<const Learned> learned) {
  add(learned.size(), [&](size_t i) { return learned[i]; });
}

void TokenMemo::make_room(size_t count) {
  // As far as the bound can hold them (a slot and a short record: 64 bytes).
  grow_to(std::min(size_ + count, size_ + (max_bytes_ - std::min(held_, max_bytes_)) / 64));
  bytes_ = held_;
}

void TokenMemo::reserve(size_t count) {
  std::lock_guard lock(mutex_);
  make_room(count);
}

void TokenMemo::add(size_t count, const std::function<Learned(size_t)>& learned) {
  std::lock_guard lock(mutex_);
  // Room for the whole batch at once rather than a doubling after another.
  make_room(count);
  // In batches whose slots are fetched from memory together.
  std::array<Learned, kBatch> batch;
  std::array<uint64_t, kBatch> hashes{};
  for (size_t first = 0; first < count; first += kBatch) {
    const size_t size = std::min(kBatch, count - first);
    for (size_t i = 0; i < size; ++i) {
      batch[i] = learned(first + i);
      hashes[i] = hash(batch[i].text);
      prefetch_slot(hashes[i]);
    }
    for (size_t i = 0; i < size; ++i) {
      const Learned& one = batch[i];
      // A text or value past 2 GiB is never asked about; kept out all the
      // same, since the sizes are kept in 32 bits.
      if (held_ >= max_bytes_ || one.text.size() >= kTokenBit ||
          one.answer.value.size() >= kTokenBit) {
        continue;
      }
      const uint64_t full = hashes[i];
      if (find(one.text, full)) continue;
      grow_to(size_ + 1);
      const uint32_t value_size =
          static_cast<uint32_t>(one.answer.value.size()) | (one.answer.token ? kTokenBit : 0);
      const char* record = store(one.text, one.answer.value);
      *slots_.find(static_cast<uint32_t>(full), [](const Slot&) { return false; }) = {
          static_cast<uint32_t>(full), value_size, record};
      ++size_;
    }
  }
  bytes_ = held_;
}

size_t TokenMemo::size() const {
  std::shared_lock lock(mutex_);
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
