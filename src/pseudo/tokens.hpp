// Tokens: the text "{prefix}_{n}" that stands for one real value.
// One TokenRegistry lives for one preparation of a dataset; within it a
// value keeps the first token it was given whatever prefix a later caller
// asks for, and each prefix numbers its new values from 1. Values are
// compared as exact bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The prefix of an identifier column's tokens: the name's ASCII letters
// lower-cased and digits kept, every other character one "_", the pieces
// between "_" joined by single "_"; "id" when nothing is left, and "id_"
// before a result that starts with a digit.
std::string token_prefix(std::string_view column_name);

}  // namespace kivo::pseudo
