#include "pseudo/tokens.hpp"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kivo::pseudo {

std::string allocate_token(TokenMap& tokens, CounterMap& counters, std::string_view prefix,
                           std::string_view value) {
  return register_token(tokens, counters, prefix, value).second;
}

const TokenMap::value_type& register_token(TokenMap& tokens, CounterMap& counters,
                                           std::string_view prefix, std::string_view value) {
  if (auto found = tokens.find(value); found != tokens.end()) return *found;
  auto counter = counters.find(prefix);
  if (counter == counters.end()) counter = counters.emplace(std::string(prefix), 0).first;
  return *tokens.emplace(std::string(value), fmt::format("{}_{}", prefix, ++counter->second)).first;
}

namespace {

constexpr size_t kTextBlock = size_t{1} << 20;
constexpr size_t kFirstSlots = 1024;

uint64_t hash_text(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

uint32_t slot_hash(uint64_t slot) {
  return static_cast<uint32_t>(slot >> 32);
}

}  // namespace

std::optional<size_t> TokenTable::find(std::string_view value) const {
  size_t slot = 0;
  return find(value, hash_text(value), slot);
}

// Linear probing from the slot the hash's upper half picks; `slot` ends on
// the value's slot or the free one where it would go.
std::optional<size_t> TokenTable::find(std::string_view value, uint64_t hash, size_t& slot) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  for (slot = tag & mask;; slot = (slot + 1) & mask) {
    const uint64_t held = slots_[slot];
    if (held == 0) return std::nullopt;
    if (slot_hash(held) != tag) continue;
    const size_t entry = static_cast<uint32_t>(held) - 1;
    const Stored& s = entries_[entry];
    if (s.value_size == value.size() && std::memcmp(s.at, value.data(), value.size()) == 0)
      return entry;
  }
}

TokenTable::Added TokenTable::add(std::string_view value, std::string_view prefix,
                                  CounterMap& counters) {
  const uint64_t hash = hash_text(value);
  size_t slot = 0;
  if (auto found = find(value, hash, slot)) return {*found, false};
  if (entries_.size() + 1 > slots_.size() / 2) {
    grow();
    (void)find(value, hash, slot);
  }
  if (entries_.size() >= UINT32_MAX - 1) throw std::length_error("token table is full");
  auto counter = counters.find(prefix);
  if (counter == counters.end()) counter = counters.emplace(std::string(prefix), 0).first;
  const uint64_t number = ++counter->second;
  const size_t token_size = prefix.size() + 1 + fmt::formatted_size("{}", number);
  if (value.size() > UINT32_MAX || token_size > UINT32_MAX)
    throw std::length_error("value too long for the token table");
  char* at = reserve_text(value.size() + token_size);
  std::memcpy(at, value.data(), value.size());
  fmt::format_to(at + value.size(), "{}_{}", prefix, number);
  entries_.push_back({at, static_cast<uint32_t>(value.size()), static_cast<uint32_t>(token_size)});
  slots_[slot] = (hash >> 32 << 32) | entries_.size();
  return {entries_.size() - 1, true};
}

char* TokenTable::reserve_text(size_t size) {
  if (size > free_size_) {
    const size_t block = std::max(size, kTextBlock);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
    free_ = blocks_.back().get();
    free_size_ = block;
  }
  char* at = free_;
  free_ += size;
  free_size_ -= size;
  return at;
}

// Doubles the slots; each entry's place comes back from the hash half its
// slot kept.
void TokenTable::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (uint64_t held : old) {
    if (held == 0) continue;
    size_t slot = slot_hash(held) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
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
