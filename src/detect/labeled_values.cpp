/*
 * Splits text into lines and pulls the values of "Label: value" fields out of each line. Each line
 * is first flattened from Markdown by prepare_line, then decoded into code points with byte
 * offsets (Chars). find_fields scans it for colon-marked labels and kept_fields prunes them; the
 * text between one field's value and the next label is cut into pieces by cut_segment. A piece is
 * kept when it looks like a name, holds three or more digits, is wholly a numeric date or looks
 * like an address; pieces over 60 characters go through long_piece_values instead. The DocPatterns
 * are only read, and values are appended to one shared vector in text order.
 */
#include "detect/labeled_values.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kivo::detect {

namespace {

using unicode::is_white_space;

// Only space and tab count here, which is narrower than is_white_space; find_fields uses it so
// that a colon must be followed by one of these two to open a value.
bool is_blank(char32_t c) {
  return c == U' ' || c == U'\t';
}

// Decodes the first code point; 0 stands for the empty string, which begins_upper rejects before
// asking.
char32_t first_char(std::string_view s) {
  size_t i = 0;
  return s.empty() ? 0 : utf8::next(s, i);
}
bool begins_upper(std::string_view s) {
  return !s.empty() && unicode::is_uppercase(first_char(s));
}

// Tallies for one string: letters by Unicode, digits as ASCII only, chars in code points; upper is
// set by any uppercase character, and only_letters stays true for an empty string.
struct Counts {
  size_t letters = 0, digits = 0, chars = 0;
  bool upper = false, only_letters = true;
};
Counts count(std::string_view s) {
  Counts n;
  for (size_t i = 0; i < s.size();) {
    char32_t c = utf8::next(s, i);
    ++n.chars;
    bool letter = unicode::is_alphabetic(c);
    n.letters += letter;
    n.digits += is_ascii_digit(c);
    n.upper = n.upper || unicode::is_uppercase(c);
    n.only_letters = n.only_letters && letter;
  }
  return n;
}

// Returns text with every occurrence of what removed, copying the stretches between matches; for
// example "**Name**:" with "**" becomes "Name:".
std::string replace_all(std::string text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    from = at + what.size();
  }
  out.append(text, from);
  return out;
}

// Quotes, headings, one bullet and bold or underline markers read through; a
// table row becomes its non-empty cells joined by spaces. Empty when the line
// is a table separator row.
std::string prepare_line(std::string_view raw) {
  // Leading '>' and '#' are dropped in any number and mix, so "> ## Name: Ana" reads as "Name:
  // Ana"; only one bullet marker is removed afterwards.
  std::string_view l = unicode::trim(raw);
  while (!l.empty() && (l[0] == '>' || l[0] == '#')) l.remove_prefix(1);
  l = unicode::trim(l);
  if (l.starts_with("- ") || l.starts_with("* ")) l.remove_prefix(2);
  // Emphasis markers are removed everywhere in the line, not only at its ends, so a bold label
  // such as "**Phone:** 123" leaves "Phone: 123".
  std::string line = replace_all(replace_all(std::string(l), "**"), "__");
  if (!line.starts_with('|')) return line;
  // A row made only of bars, spaces, dashes and colons is a separator such as "|---|:--:|" and
  // yields nothing.
  if (line.find_first_not_of("| -:") == std::string::npos) return {};
  std::string_view row = line;
  while (!row.empty() && row.front() == '|') row.remove_prefix(1);
  while (!row.empty() && row.back() == '|') row.remove_suffix(1);
  std::string joined;
  size_t from = 0;
  // The <= lets the text after the last bar be read as the final cell, with bar clamped to the
  // row's end. For "| Name: Ana | | x |" the cells are "Name: Ana", "" and "x", giving "Name: Ana
  // x".
  while (from <= row.size()) {
    size_t bar = std::min(row.find('|', from), row.size());
    std::string_view cell = unicode::trim(row.substr(from, bar - from));
    if (!cell.empty()) {
      if (!joined.empty()) joined += ' ';
      joined += cell;
    }
    from = bar + 1;
  }
  return joined;
}

// A line as characters with their byte offsets (at[n] is the line's size).
struct Chars {
  std::u32string c;
  std::vector<size_t> at;
  explicit Chars(std::string_view line) {
    for (size_t i = 0; i < line.size();) {
      at.push_back(i);
      c.push_back(utf8::next(line, i));
    }
    at.push_back(line.size());
  }
  size_t size() const { return c.size(); }
};

// Positions of one field as indexes into Chars::c: where the label starts, where its colon is, and
// where the value starts after the blanks that follow the colon.
struct Field {
  size_t label, colon, value;  // character indexes
};

std::vector<Field> find_fields(const Chars& ch) {
  std::vector<Field> fields;
  const size_t n = ch.size();
  size_t i = 0;
  while (i < n) {
    if (is_white_space(ch.c[i]) || ch.c[i] == U':' || (i > 0 && !is_white_space(ch.c[i - 1]))) {
      ++i;
      continue;
    }
    size_t colon = std::u32string::npos;
    // A label is 1 to 41 characters and holds no sentence end.
    for (size_t j = i + 1; j <= i + 41 && j < n; ++j) {
      if (ch.c[j] == U':') {
        colon = j;
        break;
      }
      // A "." or ";" followed by white space ends the search, so a sentence before a later colon
      // is not taken as a label.
      if ((ch.c[j] == U'.' || ch.c[j] == U';') && j + 1 < n && is_white_space(ch.c[j + 1])) break;
    }
    // With no colon found, or one at the line's end or not followed by a blank, this start is
    // abandoned and the next word start is tried.
    if (colon == std::u32string::npos || colon + 1 >= n || !is_blank(ch.c[colon + 1])) {
      ++i;
      continue;
    }
    size_t value = colon + 1;
    while (value < n && is_blank(ch.c[value])) ++value;
    fields.push_back({i, colon, value});
    i = value;
  }
  return fields;
}

size_t word_count(std::string_view text) {
  return unicode::split_white_space(text).size();
}

// Fields with labels of at most four words; a label that the scan found right
// at the previous value's start keeps only its last word, the others belong
// to that value.
std::vector<Field> kept_fields(std::string_view line, const Chars& ch) {
  // In the example above, the second field's label "Ana Silva Phone" starts at the first field's
  // value and has three words. It is cut back to "Phone" at index 16, and "Ana Silva" stays the
  // first value. Labels are read as byte ranges of line through ch.at, so line and ch must
  // describe the same text.
  std::vector<Field> fields = find_fields(ch);
  auto label_text = [&](const Field& f) {
    return line.substr(ch.at[f.label], ch.at[f.colon] - ch.at[f.label]);
  };
  for (size_t k = 1; k < fields.size(); ++k) {
    if (fields[k].label != fields[k - 1].value) continue;
    // Single-word labels found at a value start are left as they are.
    if (word_count(label_text(fields[k])) < 2) continue;
    size_t end = fields[k].colon;
    while (end > fields[k].label && is_white_space(ch.c[end - 1])) --end;
    size_t start = end;
    while (start > fields[k].label && !is_white_space(ch.c[start - 1])) --start;
    fields[k].label = start;
  }
  // The word limit is applied after the shortening, so a long label that was shortened to its last
  // word survives.
  std::erase_if(fields, [&](const Field& f) { return word_count(label_text(f)) > 4; });
  return fields;
}

// Cuts the segment [s, e) at ";", at ", " before a non-digit, at " - " and at
// a sentence's full stop; returns the pieces as character ranges.
std::vector<std::pair<size_t, size_t>> cut_segment(const Chars& ch, size_t s, size_t e) {
  std::vector<std::pair<size_t, size_t>> pieces;
  const auto& c = ch.c;
  size_t piece = s;
  // Each cut closes the current piece at the cut character and opens the next after any white
  // space, with k moved so the loop resumes there. The final piece runs to e, so the result is
  // never empty and may hold empty ranges, which the caller skips.
  for (size_t k = s; k < e; ++k) {
    bool cut = false;
    if (c[k] == U';') {
      cut = true;
    } else if (c[k] == U',') {
      if (k + 1 < e && is_white_space(c[k + 1])) {
        size_t m = k + 1;
        while (m < e && is_white_space(c[m])) ++m;
        // A comma cuts only when white space and then a non-digit follow: "Lisbon, Portugal" is
        // cut, "Rua Nova, 12" is not, and neither is a comma at the segment's end.
        cut = m < e && !is_ascii_digit(c[m]);
      }
    } else if (c[k] == U'-') {
      // A dash cuts only with white space on both sides and never as the segment's first
      // character, so "4-6" and "-12" stay whole.
      cut = k != s && k + 1 < e && is_white_space(c[k - 1]) && is_white_space(c[k + 1]);
    } else if (c[k] == U'.') {
      // A full stop cuts when it closes a run of at least two letters and white space follows; a
      // digit before it, as in "12. Main", never cuts.
      if (k >= s + 2 && unicode::is_alphabetic(c[k - 1]) && unicode::is_alphabetic(c[k - 2]) &&
          k + 1 < e && is_white_space(c[k + 1])) {
        size_t r = k;
        while (r > s && unicode::is_alphabetic(c[r - 1])) --r;
        // The letter run before the stop counts as an abbreviation when it is two or three letters
        // long, starts uppercase and starts a word. "Dr. Ana" is therefore not cut, while "Lisbon.
        // Phone" and "dr. Ana" are.
        bool abbreviation = k - r >= 2 && k - r <= 3 && unicode::is_uppercase(c[r]) &&
                            (r == s || is_white_space(c[r - 1]));
        cut = !abbreviation;
      }
    }
    if (!cut) continue;
    pieces.emplace_back(piece, k);
    size_t next = k + 1;
    while (next < e && is_white_space(c[next])) ++next;
    piece = next;
    k = next - 1;
  }
  pieces.emplace_back(piece, e);
  return pieces;
}

// A name has no digits, two or more letters and 1 to 7 words. Words not starting with a letter are
// ignored; the rest must begin and end with a capitalised word, and words between may be lower
// case only up to 3 characters. "Ana da Silva" passes; "Ana went home" does not.
bool looks_like_name(std::string_view piece, const Counts& n) {
  if (n.digits > 0 || n.letters < 2) return false;
  std::vector<std::string_view> words = unicode::split_white_space(piece);
  if (words.empty() || words.size() > 7) return false;
  std::erase_if(words, [](std::string_view w) { return !unicode::is_alphabetic(first_char(w)); });
  if (words.empty() || !begins_upper(words.front()) || !begins_upper(words.back())) return false;
  return std::all_of(words.begin(), words.end(),
                     [](std::string_view w) { return begins_upper(w) || utf8::length(w) <= 3; });
}

// A house number: 1 to 4 digits, then only letters, "-", "/" and digits
// (12, 12a, 4-6, 3/1).
bool is_house_number(std::string_view w) {
  // Digits are counted as leading ASCII bytes, so "12345" fails on the count and "a12" on the
  // missing leading digit.
  size_t digits = 0;
  while (digits < w.size() && is_ascii_digit(static_cast<unsigned char>(w[digits]))) ++digits;
  if (digits < 1 || digits > 4) return false;
  for (size_t i = digits; i < w.size();) {
    char32_t c = utf8::next(w, i);
    if (!unicode::is_alphabetic(c) && c != U'-' && c != U'/' && !is_ascii_digit(c)) return false;
  }
  return true;
}

// An address has at most 8 words, at least one house number and at least one capitalised word of
// three or more letters. Words are trimmed of non-alphanumerics first, so "12," counts as a
// number. Any word of four or more letters with no uppercase rejects the piece: "Rua Nova 12"
// passes, "flat 12 Rua Nova" fails on "flat", and "Rua Nova" fails for lack of a number.
bool looks_like_address(std::string_view piece) {
  std::vector<std::string_view> words = unicode::split_white_space(piece);
  if (words.size() > 8) return false;
  bool number = false, street = false;
  for (std::string_view raw : words) {
    std::string w = trim_non_alphanumeric(raw);
    Counts n = count(w);
    if (n.letters >= 4 && !n.upper) return false;
    number = number || is_house_number(w);
    street = street || (begins_upper(w) && unicode::is_alphabetic(first_char(w)) && n.letters >= 3);
  }
  return number && street;
}

// The numeric_date match must cover the whole piece, from byte 0 to its size; a match inside a
// longer piece gives false. Errors from checking the subject or running the pattern are passed on.
Result<bool> is_whole_date(const DocPatterns& patterns, std::string_view piece) {
  auto subject = Subject::check(piece);
  if (!subject) return std::unexpected(subject.error());
  auto found = patterns.numeric_date.find(*subject);
  if (!found) return std::unexpected(found.error());
  return found->has_value() && (*found)->start() == 0 && (*found)->end() == piece.size();
}

// Skips leading double quotes, single quotes and opening parentheses so a quoted or bracketed word
// can still be judged by its first letter; a word made only of these gives an empty view.
std::string_view remainder(std::string_view word) {
  size_t i = word.find_first_not_of("\"'(");
  return i == std::string_view::npos ? std::string_view{} : word.substr(i);
}

// A piece of more than 60 characters: its runs of capitalised words (with
// short lower-case words between capitals) and its words with 3 digits.
Result<void> long_piece_values(const DocPatterns& patterns, std::string_view piece,
                               std::vector<std::string>& out) {
  auto subject = Subject::check(piece);
  if (!subject) return std::unexpected(subject.error());
  auto long_words = patterns.long_word.find_all(*subject);
  if (!long_words) return std::unexpected(long_words.error());
  if (long_words->empty()) return {};
  size_t lower = 0;
  for (const Match& m : *long_words) lower += !count(m.text(piece)).upper;
  // With L long words matched and lo of them free of capitals, the piece yields nothing when lo
  // exceeds 0.45·L. For 10 long words, 4 lower-case ones pass and 5 stop it, since 4.5 < 5. A
  // piece with no long words also yields nothing.
  if (static_cast<double>(long_words->size()) * 0.45 < static_cast<double>(lower)) return {};

  std::vector<std::string_view> words = unicode::split_white_space(piece);
  std::vector<std::string> found;
  // Each capitalised word starts a run; a word not starting with a capital is kept alone only when
  // it holds 3 or more digits.
  for (size_t i = 0; i < words.size();) {
    std::string_view rest = remainder(words[i]);
    if (rest.empty()) {
      ++i;
      continue;
    }
    if (!begins_upper(rest)) {
      if (count(rest).digits >= 3) found.push_back(trim_punctuation(rest));
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < words.size()) {
      std::string_view next = remainder(words[end]);
      if (next.empty()) break;
      if (begins_upper(next)) {
        ++end;
        continue;
      }
      Counts n = count(next);
      // A bridge is a lower-case, letters-only word of at most 3 characters followed by a
      // capitalised word, so "Bank of Lisbon" is one run; a short word at the end of the piece is
      // never a bridge.
      bool bridge = n.only_letters && !n.upper && n.chars <= 3 && end + 1 < words.size() &&
                    begins_upper(remainder(words[end + 1]));
      if (!bridge) break;
      ++end;
    }
    // A run ending in a comma takes one following word that starts with an ASCII digit, as in "Rua
    // Nova, 12".
    if (words[end - 1].ends_with(',') && end < words.size() &&
        is_ascii_digit(static_cast<unsigned char>(words[end].front()))) {
      ++end;
    }
    std::string run;
    for (size_t k = i; k < end; ++k) {
      if (k > i) run += ' ';
      run += words[k];
    }
    std::string candidate = trim_punctuation(run);
    // Runs of more than 8 words or with fewer than 2 letters are dropped; either way, scanning
    // resumes after the run.
    if (count(candidate).letters >= 2 && end - i <= 8) found.push_back(std::move(candidate));
    i = end;
  }
  // A final filter over everything found: more than 2 letters or any digit.
  for (std::string& v : found) {
    Counts n = count(v);
    if (n.letters > 2 || n.digits > 0) out.push_back(std::move(v));
  }
  return {};
}

Result<void> line_values(const DocPatterns& patterns, std::string_view raw,
                         std::vector<std::string>& out) {
  // Lines that prepare to nothing, including table separator rows, add no values.
  std::string line = prepare_line(raw);
  if (line.empty()) return {};
  Chars ch(line);
  std::vector<Field> fields = kept_fields(line, ch);
  for (size_t k = 0; k < fields.size(); ++k) {
    size_t s = fields[k].value;
    // A field's value runs to the next field's label or to the line's end; max keeps the range
    // from being reversed.
    size_t e = k + 1 < fields.size() ? std::max(s, fields[k + 1].label) : ch.size();
    for (auto [ps, pe] : cut_segment(ch, s, e)) {
      std::string_view piece =
          unicode::trim(std::string_view(line).substr(ch.at[ps], ch.at[pe] - ch.at[ps]));
      // Trailing commas, stops and semicolons are stripped byte by byte after trimming, so a
      // segment ending "Lisbon." gives "Lisbon".
      while (!piece.empty() &&
             (piece.back() == ',' || piece.back() == '.' || piece.back() == ';')) {
        piece.remove_suffix(1);
      }
      if (piece.empty()) continue;
      Counts n = count(piece);
      // Length is counted in code points, not bytes; long pieces go only through long_piece_values
      // and never through the tests below.
      if (n.chars > 60) {
        auto done = long_piece_values(patterns, piece, out);
        if (!done) return done;
        continue;
      }
      // The date pattern runs only for pieces the cheaper tests did not keep.
      bool keep = looks_like_name(piece, n) || n.digits >= 3;
      if (!keep) {
        auto date = is_whole_date(patterns, piece);
        if (!date) return std::unexpected(date.error());
        keep = *date || looks_like_address(piece);
      }
      if (keep) out.emplace_back(piece);
    }
  }
  return {};
}

}  // namespace

// Lines end at "\n", and a "\r" just before it is dropped. Each line is handled alone, so a field
// never spans two lines; an empty text gives an empty list.
Result<std::vector<std::string>> find_labeled_values(const DocPatterns& patterns,
                                                     std::string_view text) {
  // Validation happens once for the whole text, before any line is decoded.
  if (!utf8::valid(text)) return fail("invalid UTF-8");
  std::vector<std::string> values;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    std::string_view line = text.substr(from, end == std::string_view::npos ? end : end - from);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    auto done = line_values(patterns, line, values);
    if (!done) return std::unexpected(done.error());
    // Text with no final newline ends here after its last line; text ending in "\n" stops at the
    // loop test instead.
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return values;
}

// Walks forward from the start and backward from the end over whole code points until each side
// reaches a letter or number; a text with neither gives an empty string.
std::string trim_non_alphanumeric(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t i = start;
    if (unicode::is_alphanumeric(utf8::next(text, i))) break;
    start = i;
  }
  size_t end = text.size();
  while (end > start) {
    size_t i = end;
    if (unicode::is_alphanumeric(utf8::prev(text, i))) break;
    end = i;
  }
  return std::string(text.substr(start, end - start));
}

std::string trim_punctuation(std::string_view text) {
  constexpr std::string_view kMarks = ",.\"'();";
  // Works on bytes, which is enough because every mark is ASCII; a text made only of marks gives
  // an empty string.
  size_t start = text.find_first_not_of(kMarks);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kMarks);
  return std::string(text.substr(start, end + 1 - start));
}

}  // namespace kivo::detect
