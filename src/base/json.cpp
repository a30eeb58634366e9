/*
 * Writes JSON through nlohmann's dump and reads it with Reader, a pull parser that decodes
 * straight into the caller's variables instead of building a tree. Callers drive it: read_record
 * and read_list open a container and call back once per field or element, and read_string,
 * read_u64, read_bool and read_null take scalars. skip_value passes over unknown fields, and
 * finish refuses trailing text. Failures are ReadErrors whose byte offset, when set, to_error
 * turns into a line and column. Nesting is limited by depth_left_, which is decremented on
 * entering a container, and a number's start offset is kept so that from_chars can reparse its
 * whole span.
 */
#include "base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/digits.hpp"
#include "base/unicode.hpp"

namespace kivo::json {

namespace {

// With replace, invalid UTF-8 in a string is written as U+FFFD instead of making dump throw.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

}  // namespace

// An indent of -1 writes one line with no added spaces; ensure_ascii false leaves non-ASCII
// characters as UTF-8.
std::string compact(const Value& value) {
  return value.dump(-1, ' ', false, kReplace);
}
std::string compact(const Record& value) {
  return value.dump(-1, ' ', false, kReplace);
}
std::string pretty(const Value& value) {
  return value.dump(2, ' ', false, kReplace);
}
std::string pretty(const Record& value) {
  return value.dump(2, ' ', false, kReplace);
}

// nlohmann's parser reports neither the position of a value of the wrong
// type nor duplicate keys, and meta.json's failures must name both; hence
// this reader, which decodes while it parses.

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kKeyNotString = "key must be a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kHexEscapeEnd = "unexpected end of hex escape";
constexpr const char* kRecursion = "recursion limit exceeded";

// Takes an int so that peek's -1 at the end of the text is never a digit.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

bool is_white(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// True when significand * 10 + digit would exceed `max`.
template <class T>
bool overflows(T significand, T digit, T max) {
  // For uint64_t, max / 10 is 1844674407370955161 and max % 10 is 5: that significand takes a last
  // digit of 5 but not 6, and any larger significand takes none.
  return significand >= max / 10 && (significand > max / 10 || digit > max % 10);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` in double quotes as messages show it: \0 \t \r \n \\ \" and
// \u{hex} for characters not shown as they are.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = utf8::next(text, i);
    switch (cp) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      default:
        if (unicode::is_printable(cp)) {
          out.append(text.substr(start, i - start));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        }
    }
  }
  out += '"';
  return out;
}

ReadError unpositioned(std::string message) {
  return ReadError{std::move(message), std::nullopt};
}

}  // namespace

// A number as read: integers stay integers while they fit, a negative zero
// and anything with a fraction, an exponent or too many digits is a float.
struct Reader::Number {
  // Only the member that kind names holds the value.
  enum Kind { kUnsigned, kSigned, kFloat } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  std::string unexpected() const {
    switch (kind) {
      case kUnsigned:
        return fmt::format("integer `{}`", u);
      case kSigned:
        return fmt::format("integer `{}`", i);
      case kFloat:
        return fmt::format("floating point `{}`", float_text(f));
    }
    return {};
  }
};

int Reader::peek() const {
  // Bytes go through unsigned char so that one at 0x80 or above is never confused with the -1 of
  // the end.
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

int Reader::skip_white_space() {
  while (pos_ < text_.size() && is_white(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return peek();
}

ReadError Reader::error_here(std::string message) const {
  return ReadError{std::move(message), pos_};
}

// Failures found by looking at the next byte point just past it.
ReadError Reader::error_at_peek(std::string message) const {
  // Clamped so that a failure at the end of the text points at its length.
  return ReadError{std::move(message), std::min(text_.size(), pos_ + 1)};
}

ReadError Reader::positioned(ReadError error) const {
  // Only a missing offset is filled, so a position set deeper in the value takes precedence.
  if (!error.offset) error.offset = pos_;
  return error;
}

Error Reader::to_error(const ReadError& error) const {
  if (!error.offset) return Error(error.message);
  std::string_view before = text_.substr(0, std::min(*error.offset, text_.size()));
  size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  return Error(
      fmt::format("{} at line {} column {}", error.message, line, before.size() - line_start));
}

// --- records and lists ---

ReadResult<> Reader::enter() {
  // The budget is spent before the bracket is stepped over; when it runs out, the failure points
  // just past that bracket.
  if (--depth_left_ == 0) return std::unexpected(error_at_peek(kRecursion));
  ++pos_;
  return {};
}

// `first` lets the first element through without a comma, while later ones need one. For "[1,]"
// the second call steps over the comma, finds "]" and reports a trailing comma.
ReadResult<bool> Reader::has_next_element(bool& first) {
  int c = skip_white_space();
  if (c < 0) return std::unexpected(error_at_peek(kEofList));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(error_at_peek(kExpectedListEnd));
  ++pos_;
  c = skip_white_space();
  if (c == ']') return std::unexpected(error_at_peek(kTrailingComma));
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  return true;
}

// Returns true with the reader still on the key's opening quote; the caller steps over it.
ReadResult<bool> Reader::has_next_key(bool& first) {
  int c = skip_white_space();
  if (c < 0) return std::unexpected(error_at_peek(kEofObject));
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c == '"') return true;
    return std::unexpected(error_at_peek(kKeyNotString));
  }
  if (c != ',') return std::unexpected(error_at_peek(kExpectedObjectEnd));
  ++pos_;
  c = skip_white_space();
  if (c == '"') return true;
  if (c == '}') return std::unexpected(error_at_peek(kTrailingComma));
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  return std::unexpected(error_at_peek(kKeyNotString));
}

ReadResult<> Reader::read_colon() {
  int c = skip_white_space();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return std::unexpected(error_at_peek(kEofObject));
  return std::unexpected(error_at_peek(kExpectedColon));
}

ReadResult<> Reader::end_list() {
  int c = skip_white_space();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    // A comma here means the record took all its fields while the list went on: "[1,2,3]" for two
    // fields reports trailing characters just past the 3.
    if (skip_white_space() == ']') return std::unexpected(error_at_peek(kTrailingComma));
    return std::unexpected(error_at_peek(kTrailingCharacters));
  }
  if (c < 0) return std::unexpected(error_at_peek(kEofList));
  return std::unexpected(error_at_peek(kTrailingCharacters));
}

ReadResult<> Reader::end_object() {
  int c = skip_white_space();
  if (c == '}') {
    ++pos_;
    return {};
  }
  if (c == ',') return std::unexpected(error_at_peek(kTrailingComma));
  if (c < 0) return std::unexpected(error_at_peek(kEofObject));
  return std::unexpected(error_at_peek(kTrailingCharacters));
}

ReadResult<> Reader::read_record_fields(std::string_view name, std::span<const Field> fields,
                                        const FieldReader& read_field, bool as_object) {
  bool first = true;
  // List form: fields come in declared order, and the list may stop early as long as every field
  // left out is optional. With three fields and "[1]" where the second is required, reading a
  // record named P fails with "invalid length 1, expected struct P with 3 elements".
  if (!as_object) {
    for (size_t i = 0; i < fields.size(); ++i) {
      auto more = has_next_element(first);
      if (!more) return std::unexpected(more.error());
      if (*more) {
        if (auto ok = read_field(i); !ok) return ok;
      } else if (fields[i].required) {
        return std::unexpected(unpositioned(fmt::format(
            "invalid length {}, expected struct {} with {} elements", i, name, fields.size())));
      }
    }
    return {};
  }

  // Object form: keys may come in any order. An unknown key's value is skipped, a known key given
  // twice is refused, and required keys still missing at the closing brace are named.
  std::vector<bool> seen(fields.size(), false);
  std::string key;
  while (true) {
    auto more = has_next_key(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    ++pos_;  // the opening quote
    if (auto ok = parse_string(key); !ok) return ok;
    auto known =
        std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key; });
    if (known == fields.end()) {
      if (auto ok = read_colon(); !ok) return ok;
      if (auto ok = skip_value(); !ok) return ok;
      continue;
    }
    size_t i = static_cast<size_t>(known - fields.begin());
    // Only known keys are checked for repeats; an unknown key may appear any number of times.
    if (seen[i]) return std::unexpected(unpositioned(fmt::format("duplicate field `{}`", key)));
    seen[i] = true;
    if (auto ok = read_colon(); !ok) return ok;
    if (auto ok = read_field(i); !ok) return ok;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(unpositioned(fmt::format("missing field `{}`", fields[i].key)));
    }
  }
  return {};
}

ReadResult<> Reader::read_record(std::string_view name, std::span<const Field> fields,
                                 const FieldReader& read_field) {
  int c = skip_white_space();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  // A record is read from either an array or an object; anything else is read through so that the
  // message can name it.
  if (c != '[' && c != '{') {
    return std::unexpected(invalid_type(fmt::format("struct {}", name)));
  }
  const bool as_object = c == '{';
  if (auto ok = enter(); !ok) return ok;
  auto read = read_record_fields(name, fields, read_field, as_object);
  leave();
  // The record's end is read even after a failure inside it: a failure of the
  // record's own rules is reported where the record ends.
  auto end = as_object ? end_object() : end_list();
  // When both the contents and the end fail, the contents' error is the one returned.
  if (!read) return std::unexpected(positioned(std::move(read.error())));
  return end;
}

ReadResult<> Reader::read_list(const ElementReader& read_element) {
  int c = skip_white_space();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  if (c != '[') return std::unexpected(invalid_type("a sequence"));
  if (auto ok = enter(); !ok) return ok;
  ReadResult<> read;
  bool first = true;
  while (true) {
    auto more = has_next_element(first);
    if (!more) {
      read = std::unexpected(more.error());
      break;
    }
    if (!*more) break;
    // The first failing element stops the list; its end is still read, as for records.
    if (read = read_element(); !read) break;
  }
  leave();
  auto end = end_list();
  if (!read) return std::unexpected(positioned(std::move(read.error())));
  return end;
}

// --- scalars ---

ReadResult<> Reader::read_string(std::string& out) {
  int c = skip_white_space();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  if (c != '"') return std::unexpected(invalid_type("a string"));
  ++pos_;
  return parse_string(out);
}

ReadResult<> Reader::read_u64(uint64_t& out) {
  int c = skip_white_space();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  // A minus sign is accepted here so that a negative number is read whole and named in the
  // message.
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type("u64"));
  const bool positive = c != '-';
  if (!positive) ++pos_;
  auto n = parse_integer(positive);
  if (!n) return std::unexpected(n.error());
  // "-3" gives "invalid value: integer `-3`, expected u64". "-0", "1.5" and integers past 2^64 - 1
  // are floats and give "invalid type", with "-0" shown as "floating point `-0.0`". The offset
  // falls just after the number.
  switch (n->kind) {
    case Number::kUnsigned:
      out = n->u;
      return {};
    case Number::kSigned:
      return std::unexpected(
          error_here(fmt::format("invalid value: {}, expected u64", n->unexpected())));
    case Number::kFloat:
      break;
  }
  return std::unexpected(
      error_here(fmt::format("invalid type: {}, expected u64", n->unexpected())));
}

ReadResult<> Reader::read_bool(bool& out) {
  int c = skip_white_space();
  if (c < 0) return std::unexpected(error_at_peek(kEofValue));
  if (c != 't' && c != 'f') return std::unexpected(invalid_type("a boolean"));
  ++pos_;
  // The first letter picks the word: "tru" at the end of the text fails as EOF, and "tx" fails as
  // expected ident.
  out = c == 't';
  return parse_ident(out ? "rue" : "alse");
}

ReadResult<bool> Reader::read_null() {
  // Consumes nothing when the next value is not null, so the caller can read it another way.
  if (skip_white_space() != 'n') return false;
  ++pos_;
  if (auto ok = parse_ident("ull"); !ok) return std::unexpected(ok.error());
  return true;
}

ReadResult<> Reader::finish() {
  if (skip_white_space() >= 0) return std::unexpected(error_at_peek(kTrailingCharacters));
  return {};
}

// Reads the value that stands where `expected` should (nothing when it is an
// array or object) so that the failure can name what was found.
ReadError Reader::invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  switch (c) {
    case 'n':
    case 't':
    case 'f': {
      ++pos_;
      std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
      if (auto ok = parse_ident(rest); !ok) return ok.error();
      found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"':
      ++pos_;
      // scratch_ holds the found string only for the message.
      if (auto ok = parse_string(scratch_); !ok) return ok.error();
      found = "string " + quote_for_message(scratch_);
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return error_at_peek(kExpectedValue);
      const bool positive = c != '-';
      if (!positive) ++pos_;
      auto n = parse_integer(positive);
      if (!n) return n.error();
      found = n->unexpected();
    }
  }
  return error_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

ReadResult<> Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error_here(kEofValue));
    // The offset is just past the byte that did not match.
    if (text_[pos_++] != want) return std::unexpected(error_here(kExpectedIdent));
  }
  return {};
}

// --- strings ---

// After the opening quote; leaves the reader after the closing one.
ReadResult<> Reader::parse_string(std::string& out) {
  // Runs without escapes or control bytes are copied in one append. Bytes of 0x80 and above pass
  // here and are checked as UTF-8 once the whole string is decoded, so that failure points just
  // past the closing quote.
  out.clear();
  while (true) {
    size_t start = pos_;
    while (pos_ < text_.size()) {
      auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
    if (pos_ == text_.size()) return std::unexpected(error_here(kEofString));
    char b = text_[pos_++];
    if (b == '"') break;
    // Any byte below 0x20 stops the run, so a raw tab or newline inside a string is refused.
    if (b != '\\') return std::unexpected(error_here(kControlCharacter));
    if (auto ok = parse_escape(out); !ok) return ok;
  }
  if (!utf8::valid(out)) return std::unexpected(error_here(kInvalidCodePoint));
  return {};
}

ReadResult<> Reader::parse_escape(std::string& out) {
  if (pos_ == text_.size()) return std::unexpected(error_here(kEofString));
  switch (text_[pos_++]) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case '/':
      out += '/';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u':
      return parse_unicode_escape(out);
    default:
      return std::unexpected(error_here(kInvalidEscape));
  }
  return {};
}

// After "\u". A character beyond the basic plane comes as a surrogate pair
// of two escapes; a surrogate on its own is refused.
ReadResult<> Reader::parse_unicode_escape(std::string& out) {
  auto high = parse_hex4();
  if (!high) return std::unexpected(high.error());
  // A low surrogate cannot come first.
  if (*high >= 0xDC00 && *high <= 0xDFFF) return std::unexpected(error_here(kLoneSurrogate));
  if (*high < 0xD800 || *high > 0xDBFF) {
    utf8::append(out, *high);
    return {};
  }
  for (char want : {'\\', 'u'}) {
    if (pos_ == text_.size()) return std::unexpected(error_here(kEofString));
    if (text_[pos_++] != want) return std::unexpected(error_here(kHexEscapeEnd));
  }
  auto low = parse_hex4();
  if (!low) return std::unexpected(low.error());
  if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error_here(kLoneSurrogate));
  utf8::append(out, 0x10000 + ((static_cast<char32_t>(*high) - 0xD800) << 10) +
                        (static_cast<char32_t>(*low) - 0xDC00));
  return {};
}

ReadResult<uint16_t> Reader::parse_hex4() {
  // With fewer than four bytes left, the reader moves to the end and reports an unfinished string.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error_here(kEofString));
  }
  int value = 0;
  bool valid = true;
  // All four bytes are consumed before their validity is judged, so a failure points just past
  // them: "12G4" fails after the 4.
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[pos_++]);
    valid = valid && h >= 0;
    value = value * 16 + std::max(h, 0);
  }
  if (!valid) return std::unexpected(error_here(kInvalidEscape));
  return static_cast<uint16_t>(value);
}

// --- numbers ---
// Integers are read exactly while they fit in 64 bits. The grammar of a
// float is checked here, digit by digit; its value is the whole span parsed
// by from_chars, correctly rounded (scaling a rounded significand by a
// rounded power of ten is not: 9007199254740993.0 would read as ...994).

ReadResult<Reader::Number> Reader::parse_integer(bool positive) {
  // The span that from_chars reparses starts at the minus sign when there is one.
  number_start_ = positive ? pos_ : pos_ - 1;  // the caller has read the "-"
  if (pos_ == text_.size()) return std::unexpected(error_here(kEofValue));
  int c = static_cast<unsigned char>(text_[pos_++]);
  if (c == '0') {
    // A zero may not be followed by digits: "01" is refused, while "0", "0.5" and "0e3" go on.
    if (is_digit(peek())) return std::unexpected(error_at_peek(kInvalidNumber));
    return parse_number(positive, 0);
  }
  if (!is_digit(c)) return std::unexpected(error_here(kInvalidNumber));
  uint64_t significand = static_cast<uint64_t>(c - '0');
  while (is_digit(peek())) {
    auto digit = static_cast<uint64_t>(peek() - '0');
    if (overflows(significand, digit, std::numeric_limits<uint64_t>::max())) {
      // The digit that would overflow is not consumed yet; parse_long_integer steps over it on the
      // float path.
      auto f = parse_long_integer(positive, significand);
      if (!f) return std::unexpected(f.error());
      return Number{Number::kFloat, 0, 0, *f};
    }
    ++pos_;
    significand = significand * 10 + digit;
  }
  return parse_number(positive, significand);
}

ReadResult<Reader::Number> Reader::parse_number(bool positive, uint64_t significand) {
  int c = peek();
  if (c == '.' || c == 'e' || c == 'E') {
    auto f = c == '.' ? parse_decimal(positive, significand, 0)
                      : parse_exponent(positive, significand, 0);
    if (!f) return std::unexpected(f.error());
    return Number{Number::kFloat, 0, 0, *f};
  }
  if (positive) return Number{Number::kUnsigned, significand, 0, 0};
  // Negation wraps: "-0" and magnitudes beyond the signed range become floats.
  auto negated = static_cast<int64_t>(uint64_t{0} - significand);
  // Traced: "-5" wraps to 2^64 - 5, read as -5, a signed integer. "-9223372036854775808" gives
  // 2^63, read as the least int64_t, also signed. "-9223372036854775809" gives 2^63 - 1, which is
  // not negative, so the number becomes a float.
  if (negated >= 0) return Number{Number::kFloat, 0, 0, -static_cast<double>(significand)};
  return Number{Number::kSigned, 0, negated, 0};
}

// The significand is full: further integer digits only scale it.
ReadResult<double> Reader::parse_long_integer(bool positive, uint64_t significand) {
  // `exponent` counts the digits past the full significand, so the significand times ten to it
  // approximates the value; from_parts uses it only to tell overflow from underflow.
  int32_t exponent = 0;
  while (true) {
    int c = peek();
    if (is_digit(c)) {
      ++pos_;
      // Past this many digits the value is infinite anyway.
      if (exponent < std::numeric_limits<int32_t>::max()) ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return from_parts(positive, significand, exponent);
    }
  }
}

ReadResult<double> Reader::parse_decimal(bool positive, uint64_t significand, int32_t exponent) {
  ++pos_;  // '.'
  int32_t fraction_digits = 0;
  while (is_digit(peek())) {
    auto digit = static_cast<uint64_t>(peek() - '0');
    if (overflows(significand, digit, std::numeric_limits<uint64_t>::max())) {
      // The exponent passed on accounts for the fraction digits taken so far; the remaining digits
      // are skipped unread.
      return parse_decimal_overflow(positive, significand, exponent - fraction_digits);
    }
    ++pos_;
    significand = significand * 10 + digit;
    ++fraction_digits;
  }
  if (fraction_digits == 0) {
    // At least one digit must follow the point: "1." fails, reporting an unfinished value when the
    // text ends there.
    return std::unexpected(error_at_peek(pos_ < text_.size() ? kInvalidNumber : kEofValue));
  }
  exponent -= fraction_digits;
  if (peek() == 'e' || peek() == 'E') return parse_exponent(positive, significand, exponent);
  return from_parts(positive, significand, exponent);
}

ReadResult<double> Reader::parse_decimal_overflow(bool positive, uint64_t significand,
                                                  int32_t exponent) {
  while (is_digit(peek())) ++pos_;
  if (peek() == 'e' || peek() == 'E') return parse_exponent(positive, significand, exponent);
  return from_parts(positive, significand, exponent);
}

ReadResult<double> Reader::parse_exponent(bool positive, uint64_t significand,
                                          int32_t starting_exponent) {
  ++pos_;  // 'e' or 'E'
  bool positive_exponent = true;
  if (peek() == '+' || peek() == '-') {
    positive_exponent = peek() == '+';
    ++pos_;
  }
  if (pos_ == text_.size()) return std::unexpected(error_here(kEofValue));
  int c = static_cast<unsigned char>(text_[pos_++]);
  // The exponent needs at least one digit after its optional sign: "1e" at the end of the text
  // fails as EOF, and "1e+x" as an invalid number.
  if (!is_digit(c)) return std::unexpected(error_here(kInvalidNumber));
  int32_t exp = c - '0';
  while (is_digit(peek())) {
    int32_t digit = peek() - '0';
    ++pos_;
    // An exponent beyond int32_t decides the result without from_chars.
    if (overflows(exp, digit, std::numeric_limits<int32_t>::max())) {
      return parse_exponent_overflow(positive, significand == 0, positive_exponent);
    }
    exp = exp * 10 + digit;
  }
  // Summed in 64 bits and clamped, so a large starting exponent plus the written one cannot
  // overflow int32_t.
  int64_t wide =
      positive_exponent ? int64_t{starting_exponent} + exp : int64_t{starting_exponent} - exp;
  wide = std::clamp<int64_t>(wide, std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max());
  return from_parts(positive, significand, static_cast<int32_t>(wide));
}

ReadResult<double> Reader::parse_exponent_overflow(bool positive, bool zero_significand,
                                                   bool positive_exponent) {
  // Only a non-zero value with a huge positive exponent is out of range: "1e99999999999" fails,
  // while "0e99999999999" and "1e-99999999999" read as a zero with the number's sign.
  if (!zero_significand && positive_exponent) return std::unexpected(error_here(kOutOfRange));
  while (is_digit(peek())) ++pos_;
  return positive ? 0.0 : -0.0;
}

ReadResult<double> Reader::from_parts(bool positive, uint64_t significand, int32_t exponent) {
  const char* first = text_.data() + number_start_;
  const char* last = text_.data() + pos_;
  double f = 0;
  const auto [end, ec] = std::from_chars(first, last, f);
  // Success needs the whole span consumed. When from_chars cannot represent the value, the
  // exponent's sign decides: "1e400" fails and "1e-400" reads as 0.0.
  if (ec == std::errc() && end == last) return f;
  // Out of range. The value is about significand * 10^exponent with a
  // significand below 2^64: a negative exponent means it is too small for a
  // double (a signed zero), any other too large.
  if (significand != 0 && exponent >= 0) return std::unexpected(error_here(kOutOfRange));
  return positive ? 0.0 : -0.0;
}

// --- skipping ---
// A skipped value is walked with an explicit stack of open brackets, so no
// nesting depth can exhaust the call stack.

ReadResult<> Reader::skip_value() {
  // Traced on "[1,{}]": "[" is opened and left waiting for 1, and after 1 the comma keeps "["
  // open. "{" then pushes "[" and is closed at once by "}", which pops "[" for the "]" that ends
  // the skip.
  frames_.clear();
  // `enclosing` is the innermost open container while it waits for its next value, kept out of
  // frames_; frames_ holds the containers outside it, innermost last, and `enclosing` is zero at
  // the top level.
  char enclosing = 0;
  while (true) {
    int c = skip_white_space();
    if (c < 0) return std::unexpected(error_at_peek(kEofValue));
    char opened = 0;
    switch (c) {
      case 'n':
      case 't':
      case 'f': {
        ++pos_;
        auto ok = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
        if (!ok) return ok;
        break;
      }
      case '"':
        ++pos_;
        if (auto ok = skip_string(); !ok) return ok;
        break;
      case '[':
      case '{':
        // Entering a container pushes the one it sits in.
        if (enclosing) frames_.push_back(enclosing);
        enclosing = 0;
        ++pos_;
        opened = static_cast<char>(c);
        break;
      default:
        if (c == '-') {
          ++pos_;
        } else if (!is_digit(c)) {
          return std::unexpected(error_at_peek(kExpectedValue));
        }
        if (auto ok = skip_number(); !ok) return ok;
    }

    // After a value: find the container it belongs to, if any.
    bool accept_comma = true;
    char frame = opened;
    // Just after an opening bracket no comma is accepted: the next byte either closes the
    // container or starts its first member.
    if (opened) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
    } else if (!frames_.empty()) {
      frame = frames_.back();
      frames_.pop_back();
    } else {
      // A scalar at the top level is the whole value.
      return {};
    }

    // Close containers until one expects a further member.
    while (true) {
      c = skip_white_space();
      if (c < 0) return std::unexpected(error_at_peek(frame == '[' ? kEofList : kEofObject));
      if (c == ',' && accept_comma) {
        ++pos_;
        break;
      }
      bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
      if (!closes) {
        if (!accept_comma) break;
        return std::unexpected(error_at_peek(frame == '[' ? kExpectedListEnd : kExpectedObjectEnd));
      }
      ++pos_;
      // Closing the outermost container ends the skip.
      if (frames_.empty()) return {};
      frame = frames_.back();
      frames_.pop_back();
      accept_comma = true;
    }

    // A member of an object needs its key and colon before its value.
    if (frame == '{') {
      c = skip_white_space();
      if (c < 0) return std::unexpected(error_at_peek(kEofObject));
      if (c != '"') return std::unexpected(error_at_peek(kKeyNotString));
      ++pos_;
      if (auto ok = skip_string(); !ok) return ok;
      c = skip_white_space();
      if (c < 0) return std::unexpected(error_at_peek(kEofObject));
      if (c != ':') return std::unexpected(error_at_peek(kExpectedColon));
      ++pos_;
    }
    enclosing = frame;
  }
}

// The same scan as parse_string, without copying the bytes or checking UTF-8.
ReadResult<> Reader::skip_string() {
  while (true) {
    while (pos_ < text_.size()) {
      auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++pos_;
    }
    if (pos_ == text_.size()) return std::unexpected(error_here(kEofString));
    char b = text_[pos_];
    // A control character is reported at its own offset here, not past it.
    if (b != '"' && b != '\\') return std::unexpected(error_here(kControlCharacter));
    ++pos_;
    if (b == '"') return {};
    if (auto ok = skip_escape(); !ok) return ok;
  }
}

// A skipped string's escapes are checked for form only: any four hex digits
// pass, surrogates on their own included.
ReadResult<> Reader::skip_escape() {
  if (pos_ == text_.size()) return std::unexpected(error_here(kEofString));
  switch (text_[pos_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return {};
    case 'u': {
      auto ok = parse_hex4();
      if (!ok) return std::unexpected(ok.error());
      return {};
    }
    default:
      return std::unexpected(error_here(kInvalidEscape));
  }
}

// After an optional '-'; the number's value is never needed.
ReadResult<> Reader::skip_number() {
  // At the end of the text c is 0, so a lone "-" is reported as an invalid number, where
  // parse_integer reports an unfinished value.
  int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : 0;
  if (c == '0') {
    if (is_digit(peek())) return std::unexpected(error_at_peek(kInvalidNumber));
  } else if (is_digit(c)) {
    while (is_digit(peek())) ++pos_;
  } else {
    return std::unexpected(error_here(kInvalidNumber));
  }
  if (peek() == '.') return skip_decimal();
  if (peek() == 'e' || peek() == 'E') return skip_exponent();
  return {};
}

ReadResult<> Reader::skip_decimal() {
  ++pos_;
  bool digits = false;
  while (is_digit(peek())) {
    ++pos_;
    digits = true;
  }
  // "1." is refused here too.
  if (!digits) return std::unexpected(error_at_peek(kInvalidNumber));
  if (peek() == 'e' || peek() == 'E') return skip_exponent();
  return {};
}

ReadResult<> Reader::skip_exponent() {
  ++pos_;
  if (peek() == '+' || peek() == '-') ++pos_;
  int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : 0;
  if (!is_digit(c)) return std::unexpected(error_here(kInvalidNumber));
  while (is_digit(peek())) ++pos_;
  return {};
}

// Shortest text that reads back as `v`, always with a decimal point or an
// exponent: plain digits while the exponent is small ("2.0", "0.001"),
// otherwise "1e20" or "1.5e-7".
std::string float_text(double v) {
  // The sign comes from the sign bit, so -0.0 prints as "-0.0".
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0.0";
  const ShortestDigits shortest = shortest_digits(v);
  const std::string_view digits = shortest.digits();
  const int length = static_cast<int>(digits.size());
  const int kk = shortest.point;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;
  // All digits lie before the point and are padded with zeros: 2.0 has digits "2" and point 1,
  // giving "2.0", and 1e15 gives a 1 and fifteen zeros, then ".0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += fmt::format("{}e{}", digits, kk - 1);
  } else {
    out += fmt::format("{}.{}e{}", digits[0], std::string_view(digits).substr(1), kk - 1);
  }
  return out;
}

}  // namespace kivo::json
