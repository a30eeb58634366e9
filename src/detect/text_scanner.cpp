#include "detect/text_scanner.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kivo::detect {

namespace {

constexpr std::string_view kEmail = R"([\w.+-]+@[\w-]+(?:\.[\w-]+)+)";

struct RuleText {
  std::string_view kind;
  std::string_view pattern;
};
constexpr RuleText kRules[] = {
    {"email", kEmail},
    {"url", R"(\b(?:https?://|www\.)[^\s<>"']+)"},
    {"ip", R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)"},
    {"ip", R"(\b(?:[0-9A-Fa-f]{1,4}:){2,7}[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{1,4})*\b)"},
    {"iban", R"(\b[A-Z]{2}\d{2}(?:[ ]?[A-Z0-9]){10,30}\b)"},
    {"iban_like", R"(\b\p{L}{1,3}[ ]?\d{2}(?:[ ]?[\p{Lu}\d]){10,30}\b)"},
    {"card", R"(\b\d(?:[ -]?\d){12,18}\b)"},
    {"phone", R"((?:\+|\b)\d[\d ().-]{5,}\d\b)"},
    {"number", R"(\d{6,})"},
};

Result<std::vector<std::string_view>> words_of(const TextScanner& scanner, std::string_view text) {
  auto subject = Subject::check(text);
  if (!subject) return std::unexpected(subject.error());
  auto matches = scanner.word.find_all(*subject);
  if (!matches) return std::unexpected(matches.error());
  std::vector<std::string_view> words;
  words.reserve(matches->size());
  for (const Match& m : *matches) words.push_back(m.text(text));
  return words;
}

constexpr Range kUnset{std::string_view::npos, std::string_view::npos};

// The display name's word characters: \w, both apostrophes, "." and "-".
bool is_name_char(char32_t c) {
  return unicode::is_word(c) || c == U'\'' || c == U'\u2019' || c == U'.' || c == U'-';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The end of the address "<local@domain>" whose "<" stands at `at`, or npos.
// Local part: no "<", ">", "@" or white space; domain: no "<", ">" or white space.
size_t address_end(std::string_view text, size_t at) {
  size_t first_at = std::string_view::npos;
  for (size_t i = at + 1; i < text.size();) {
    size_t here = i;
    char32_t c = utf8::next(text, i);
    if (c == U'>') {
      bool ok = first_at != std::string_view::npos && first_at > at + 1 && here > first_at + 1;
      return ok ? i : std::string_view::npos;
    }
    if (c == U'<' || unicode::is_white_space(c)) return std::string_view::npos;
    if (c == U'@' && first_at == std::string_view::npos) first_at = here;
  }
  return std::string_view::npos;
}

// A quoted name closed by the '"' just before `end`, opening no earlier than
// `from`: 2 to 60 characters, none of them '"', '<', '>' or a line feed.
std::optional<Range> quoted_name(std::string_view text, size_t from, size_t end) {
  size_t close = end - 1;
  size_t i = close;
  size_t chars = 0;
  while (i > from) {
    char32_t c = utf8::prev(text, i);
    if (c == U'"') {
      if (chars < 2) return std::nullopt;
      return Range{i + 1, close};
    }
    if (c == U'<' || c == U'>' || c == U'\n' || ++chars > 60) return std::nullopt;
  }
  return std::nullopt;
}

// The start of the run of name characters that ends at `end`, no earlier than `from`.
size_t name_run_start(std::string_view text, size_t from, size_t end) {
  size_t i = end;
  while (i > from) {
    size_t before = i;
    if (!is_name_char(utf8::prev(text, before))) break;
    i = before;
  }
  return i;
}

bool starts_upper(std::string_view text, size_t at) {
  return unicode::is_uppercase_letter(utf8::next(text, at));
}

// Up to four capitalised words ending at `end`, each after the first preceded
// by an optional comma and blanks; the leftmost start no earlier than `from`.
std::optional<Range> unquoted_name(std::string_view text, size_t from, size_t end) {
  size_t runs[4];
  size_t count = 0;
  size_t run_end = end;
  while (true) {
    size_t start = name_run_start(text, from, run_end);
    runs[count++] = start;
    // Only a run that starts with a capital can follow a separator.
    if (count == 4 || !starts_upper(text, start)) break;
    size_t i = start;
    while (i > from && is_blank(text[i - 1])) --i;
    if (i == start) break;
    if (i > from && text[i - 1] == ',') --i;
    size_t before = i;
    if (i == from || !is_name_char(utf8::prev(text, before))) break;
    run_end = i;
  }
  // The earliest word start: the first capital of the furthest run, else the
  // start of the run after it (which begins with a capital).
  for (size_t i = runs[count - 1]; i < text.size();) {
    size_t here = i;
    char32_t c = utf8::next(text, i);
    if (!is_name_char(c)) break;
    if (unicode::is_uppercase_letter(c)) return Range{here, end};
  }
  if (count >= 2) return Range{runs[count - 2], end};
  return std::nullopt;
}

}  // namespace

const std::string_view kDisplayNamePattern =
    R"re((?:"([^"<>\n]{2,60})"|((?:\p{Lu}[\w'’.-]*,?[ \t]+){0,3}\p{Lu}[\w'’.-]*))[ \t]*<[^<>\s@]+@[^<>\s]+>)re";

TextScanner build_text_scanner() {
  Pattern word = Pattern::fixed(R"(\w[\w'’-]*)");
  std::vector<std::pair<std::string_view, Pattern>> rules;
  rules.reserve(std::size(kRules));
  for (const RuleText& rule : kRules) rules.emplace_back(rule.kind, Pattern::fixed(rule.pattern));
  Pattern date_shape =
      Pattern::fixed(R"(^(?:\d{4}[-./]\d{1,2}[-./]\d{1,2}|\d{1,2}[-./]\d{1,2}[-./]\d{4})$)");
  Pattern email = Pattern::fixed(kEmail);
  return TextScanner{std::move(rules), std::move(word), std::move(date_shape), std::move(email)};
}

Result<std::vector<std::string_view>> collect_emails(const TextScanner& scanner,
                                                     std::string_view text) {
  auto subject = Subject::check(text);
  if (!subject) return std::unexpected(subject.error());
  auto matches = scanner.email.find_all(*subject);
  if (!matches) return std::unexpected(matches.error());
  std::vector<std::string_view> emails;
  emails.reserve(matches->size());
  for (const Match& m : *matches) emails.push_back(m.text(text));
  return emails;
}

Result<std::vector<Range>> find_addresses(const TextScanner& scanner, const Subject& subject) {
  std::string_view text = subject.text();
  std::vector<Range> found;
  // Neither rule can match without one of these.
  if (text.find('@') == std::string_view::npos && text.find("://") == std::string_view::npos &&
      text.find("www.") == std::string_view::npos) {
    return found;
  }
  for (size_t rule : {0, 1}) {
    auto matches = scanner.rules[rule].second.find_all(subject);
    if (!matches) return std::unexpected(matches.error());
    for (const Match& m : *matches) found.push_back(m.whole());
  }
  return join_overlapping(std::move(found));
}

std::vector<Range> join_overlapping(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> joined;
  for (const Range& r : ranges) {
    if (!joined.empty() && r.start < joined.back().end) {
      joined.back().end = std::max(joined.back().end, r.end);
    } else {
      joined.push_back(r);
    }
  }
  return joined;
}

// Written by hand: through the pattern engine a long capitalised word before
// an address backtracks quadratically (a 30 KB word takes seconds). Anchored
// on each address, the name is read backwards instead. No match crosses a
// "<", so the matches of successive addresses come in text order.
std::vector<DisplayName> find_display_names(std::string_view text) {
  std::vector<DisplayName> found;
  size_t from = 0;
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    size_t end = address_end(text, at);
    if (end == std::string_view::npos) continue;
    size_t name_end = at;
    while (name_end > from && is_blank(text[name_end - 1])) --name_end;
    if (name_end == from) continue;
    if (text[name_end - 1] == '"') {
      if (auto quoted = quoted_name(text, from, name_end)) {
        found.push_back({{quoted->start - 1, end}, *quoted, kUnset});
        from = end;
      }
      continue;
    }
    size_t before = name_end;
    if (!is_name_char(utf8::prev(text, before))) continue;
    if (auto words = unquoted_name(text, from, name_end)) {
      found.push_back({{words->start, end}, kUnset, *words});
      from = end;
    }
  }
  return found;
}

std::u32string lower_chars(char32_t c) {
  if (c < 0x80) return std::u32string(1, ascii_lower(c));
  return utf8::decode(unicode::char_to_lower(c));
}

std::string fold_word(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  if (is_ascii(word)) {
    for (char c : word) out.push_back(ascii_lower(c));
    return out;
  }
  std::string decomposed = unicode::nfkd(word);
  for (size_t i = 0; i < decomposed.size();) {
    char32_t c = utf8::next(decomposed, i);
    if (unicode::is_mark(c)) continue;
    for (char32_t l : lower_chars(c)) utf8::append(out, l);
  }
  return out;
}

bool starts_with_capital(std::string_view word) {
  if (word.empty()) return false;
  size_t i = 0;
  char32_t c = utf8::next(word, i);
  if (unicode::is_uppercase(c)) return true;
  return unicode::is_alphabetic(c) && !unicode::is_lowercase(c);
}

Result<std::vector<std::string>> capitalised_words(const TextScanner& scanner,
                                                   std::string_view value) {
  auto words = words_of(scanner, value);
  if (!words) return std::unexpected(words.error());
  std::vector<std::string> out;
  for (std::string_view w : *words) {
    if (!starts_with_capital(w)) continue;
    size_t letters = 0;
    bool digit = false;
    for (size_t i = 0; i < w.size();) {
      digit = digit || is_ascii_digit(w[i]);
      letters += unicode::is_alphabetic(utf8::next(w, i));
    }
    if (letters < 2 || digit) continue;
    out.push_back(fold_word(w));
  }
  return out;
}

Result<std::vector<std::string>> particle_words(const TextScanner& scanner,
                                                std::string_view value) {
  auto words = words_of(scanner, value);
  if (!words) return std::unexpected(words.error());
  std::vector<std::string> out;
  for (std::string_view w : *words) {
    size_t i = 0;
    if (!unicode::is_lowercase(utf8::next(w, i))) continue;
    if (utf8::length(w) >= 5) continue;
    out.push_back(fold_word(w));
  }
  return out;
}

bool is_compact_separator(char32_t c) {
  switch (c) {
    case U'(':
    case U')':
    case U'+':
    case U'-':
    case U'.':
    case U'/':
    case U'\u2010':
    case U'\u2011':
    case U'\u2013':
      return true;
    default:
      return false;
  }
}

std::u32string compact_chars(std::string_view value) {
  std::u32string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {  // ASCII answered in place, as below
      ++i;
      const bool white = b == ' ' || (b >= '\t' && b <= '\r');
      if (!white && !is_compact_separator(b)) out.push_back(ascii_lower(char32_t{b}));
      continue;
    }
    char32_t c = utf8::next(value, i);
    if (unicode::is_white_space(c) || is_compact_separator(c)) continue;
    out += lower_chars(c);
  }
  return out;
}

}  // namespace kivo::detect
