// The compiled patterns that find identifiers inside free text, and the word
// operations with which known values are taken apart. A TextScanner is built
// once per replica build and shared read-only; its rule order is the order in
// which findings claim a stretch of text. Searches fail only on text that is
// not UTF-8 or on a pattern engine limit, never on what the text says.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/pattern.hpp"

namespace kivo::detect {

struct TextScanner {
  // Exactly nine (kind, pattern) pairs: email, url, ip (dotted), ip (colons),
  // iban, iban_like, card, phone, number.
  std::vector<std::pair<std::string_view, Pattern>> rules;
  Pattern word;        // \w[\w'’-]*
  Pattern date_shape;  // a whole numeric date with a four-digit year first or last
  Pattern email;       // the text of the email rule, held on its own
};

TextScanner build_text_scanner();

// Every e-mail address of `text`, in text order, as views into `text`.
Result<std::vector<std::string_view>> collect_emails(const TextScanner& scanner,
                                                     std::string_view text);

// The stretches that the email and url rules match in `subject`, in text
// order, those that overlap joined into one: an address is replaced whole,
// and no name is looked for inside it.
Result<std::vector<Range>> find_addresses(const TextScanner& scanner, const Subject& subject);
// `ranges` in order of their starts, those that overlap joined into one.
std::vector<Range> join_overlapping(std::vector<Range> ranges);

// A display name directly before an address in angle brackets: `quoted` is the
// name between double quotes (else unset), `words` the one to four capitalised
// words (else unset); `whole` runs from the name to the closing bracket.
struct DisplayName {
  Range whole;
  Range quoted;
  Range words;
  bool operator==(const DisplayName&) const = default;
};
// Every display name of `text` in text order, without overlaps: exactly the
// matches of kDisplayNamePattern, found in time linear in the text.
std::vector<DisplayName> find_display_names(std::string_view text);
extern const std::string_view kDisplayNamePattern;

// NFKD, combining marks dropped, full lower-case mapping per character.
std::string fold_word(std::string_view word);
// True when the first character is upper-case, or a letter that is not
// lower-case (title case, scripts without case).
bool starts_with_capital(std::string_view word);
// The folded words of `value` that start with a capital, hold at least two
// letters and no ASCII digit, in text order.
Result<std::vector<std::string>> capitalised_words(const TextScanner& scanner,
                                                   std::string_view value);
// The folded words of `value` that start lower-case and are shorter than five
// characters, in text order.
Result<std::vector<std::string>> particle_words(const TextScanner& scanner, std::string_view value);
// The characters of `value` without white space and compact separators, each
// lower-cased (a character may lower-case to several).
std::u32string compact_chars(std::string_view value);
// ( ) + - . / U+2010 U+2011 U+2013: what a written number may hold between
// its digits and compact_chars leaves out.
bool is_compact_separator(char32_t c);
// The full lower-case mapping of one character (one to three characters).
std::u32string lower_chars(char32_t c);

}  // namespace kivo::detect
