// Unicode text helpers over UTF-8 strings.
// Character properties are Unicode's (White_Space, Alphabetic, Uppercase,
// Lowercase), never the general-category approximations; lower-casing is the
// full mapping with the root locale, whatever the process locale is.
// Functions that take a string_view and decode it expect valid UTF-8 unless
// they say otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::utf8 {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
bool valid(std::string_view bytes);
// `bytes` with every ill-formed sequence replaced by U+FFFD (maximal subparts).
std::string lossy(std::string_view bytes);
// Decodes the character at byte offset `i` and moves `i` past it.
char32_t next(std::string_view text, size_t& i);
// Moves `i` (> 0, on a character boundary) back to the start of the character
// before it and decodes that character.
char32_t prev(std::string_view text, size_t& i);
// Appends the UTF-8 form of `cp`.
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);
// Number of characters (Unicode scalar values).
size_t length(std::string_view text);
// Byte length of the first `chars` characters (all of `text` when shorter).
size_t prefix_bytes(std::string_view text, size_t chars);
// The characters of `text`, decoded.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);

}  // namespace kivo::utf8

namespace kivo::unicode {

bool is_white_space(char32_t cp);       // White_Space
bool is_alphabetic(char32_t cp);        // Alphabetic
bool is_numeric(char32_t cp);           // general category Nd, Nl or No
bool is_alphanumeric(char32_t cp);      // Alphabetic or numeric
bool is_uppercase(char32_t cp);         // Uppercase
bool is_lowercase(char32_t cp);         // Lowercase
bool is_mark(char32_t cp);              // general category Mn, Mc or Me
bool is_nonspacing_mark(char32_t cp);   // general category Mn
bool is_letter(char32_t cp);            // general category L: a pattern's \p{L}
bool is_uppercase_letter(char32_t cp);  // general category Lu: a pattern's \p{Lu}
bool is_decimal_digit(char32_t cp);     // general category Nd: a pattern's \d
// A pattern's \w: Alphabetic, a mark, Nd, connector punctuation or a join control.
bool is_word(char32_t cp);
// Shown as itself when a text is quoted in a message: not a control, format,
// private-use, unassigned or separator character (the blank excepted) and not
// one that extends the grapheme before it.
bool is_printable(char32_t cp);

bool is_punctuation(char32_t cp);  // general category P
bool is_other(char32_t cp);        // general category C (Cc Cf Cs Co Cn)

// Canonical (or, with `compatibility`, compatibility) decomposition of one
// character, applied fully and canonically ordered.
std::u32string decompose(char32_t cp, bool compatibility);
// Canonical_Combining_Class (0 for starters).
uint8_t combining_class(char32_t cp);
// The primary composite of the pair, or 0 when there is none.
char32_t compose_pair(char32_t first, char32_t second);

// Byte offsets where the extended grapheme clusters of `text` end, in order
// (the last is text.size(); none for an empty text).
std::vector<size_t> grapheme_ends(std::string_view text);

// Whole-string full lower-casing, root locale, final-sigma rule included.
std::string to_lower(std::string_view text);
// Full lower-casing of one character without context (U+0130 gives "i̇",
// a lone capital sigma gives σ).
std::string char_to_lower(char32_t cp);
// Simple case folding of one character (CaseFolding.txt, status C and S).
char32_t simple_fold(char32_t cp);
// Compatibility decomposition (NFKD).
std::string nfkd(std::string_view text);

// `text` without White_Space characters at either end.
std::string_view trim(std::string_view text);
// The non-empty pieces of `text` between runs of White_Space.
std::vector<std::string_view> split_white_space(std::string_view text);
// Length in characters of the longest run of alphanumeric characters.
size_t longest_alphanumeric_run(std::string_view text);

// Text in a named character set as UTF-8: every byte sequence that is
// invalid in it, or has no Unicode character, becomes U+FFFD. Names are
// matched as the IANA registry and common aliases write them, in any case;
// nothing when the name is unknown.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset);
// Text whose character set nobody declared: itself when it is valid UTF-8,
// else read as windows-1252.
std::string decode_undeclared(std::string_view bytes);

}  // namespace kivo::unicode
