// Tokens: the text "{prefix}_{n}" that stands for one real value.
// One TokenRegistry lives for one preparation of a dataset; within it a
// value keeps the first token it was given whatever prefix a later caller
// asks for, and each prefix numbers its new values from 1. Values are
// compared as exact bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kivo::pseudo {

// Lets maps keyed by std::string be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using TokenMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
using CounterMap = std::unordered_map<std::string, uint64_t, TextHash, std::equal_to<>>;

struct TokenRegistry {
  TokenMap tokens;      // real value -> token
  CounterMap counters;  // prefix -> last number given under it
};

// The value's token: the one it already has, else "{prefix}_{n}" with the
// prefix's next number, registered for the value.
std::string allocate_token(TokenMap& tokens, CounterMap& counters, std::string_view prefix,
                           std::string_view value);
// The same, as the registry's (value, token) entry, which stays where it is
// while the registry lives.
const TokenMap::value_type& register_token(TokenMap& tokens, CounterMap& counters,
                                           std::string_view prefix, std::string_view value);

// The same registering for millions of values: value -> token as
// allocate_token gives them, the counters in a CounterMap. Entries are kept
// in the order first added, their texts in blocks that never move (views of
// them stay valid while the table lives), indexed by an open-addressing hash
// table: a few bytes and no allocation per value, where a node-based map
// spends two allocations and a scattered node on each.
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
  // The place of the value's entry, if it has one.
  std::optional<size_t> find(std::string_view value) const;
  size_t size() const { return entries_.size(); }
  Entry operator[](size_t i) const {
    const Stored& s = entries_[i];
    return {{s.at, s.value_size}, {s.at + s.value_size, s.token_size}};
  }

 private:
  struct Stored {
    const char* at;  // the value, followed by the token
    uint32_t value_size;
    uint32_t token_size;
  };
  // Each slot holds 0 (free) or the upper half of its entry's hash beside
  // the entry's place plus one.
  std::optional<size_t> find(std::string_view value, uint64_t hash, size_t& slot) const;
  char* reserve_text(size_t size);
  void grow();

  std::vector<Stored> entries_;
  std::vector<uint64_t> slots_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t free_size_ = 0;
};

// The prefix of an identifier column's tokens: the name's ASCII letters
// lower-cased and digits kept, every other character one "_", the pieces
// between "_" joined by single "_"; "id" when nothing is left, and "id_"
// before a result that starts with a digit.
std::string token_prefix(std::string_view column_name);

}  // namespace kivo::pseudo
