// The text of a token, "{prefix}_{n}", defined once for the code that writes
// tokens and the code that reads them back. A prefix is a lower-case ASCII
// letter followed by lower-case letters, digits and "_"; n is a decimal
// number from 1 without leading zeros. Every token the build writes has this
// form, so a text of another form is no token of any vault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/pattern.hpp"

namespace kivo::store {

// The prefix of an identifier column's tokens: the name's ASCII letters
// lower-cased and digits kept, every other character one "_", the pieces
// between "_" joined by single "_"; "id" when nothing is left, and "id_"
// before a result that starts with a digit.
std::string token_prefix(std::string_view column_name);

// The token numbered `n` under `prefix`.
std::string make_token(std::string_view prefix, uint64_t n);
// Its length in bytes, and the same text written at `out` (that many bytes
// of room); returns the end of what was written.
size_t token_size(std::string_view prefix, uint64_t n);
char* write_token(char* out, std::string_view prefix, uint64_t n);

// True when the whole of `text` has the form of a token.
bool is_token(std::string_view text);

// True when `text` ends as a token does: an "_" that is not its first
// character, followed by ASCII digits only. Wider than is_token: a token the
// assistant copied with its letters' case changed ("Name_3") still ends so.
bool ends_like_token(std::string_view text);

// Finds the words of `text` that have the form of a token: each match is a
// whole word (no letter, digit or "_" touches it on either side), so
// "name_3_4" is one match and "ABCname_3" none.
const Pattern& token_pattern();

}  // namespace kivo::store
