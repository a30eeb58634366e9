/*
 * UTF-8 helpers in kivo::utf8 step through bytes with ICU's U8_NEXT and U8_APPEND macros through
 * decode_at, replacing each ill-formed maximal subpart with U+FFFD. kivo::unicode wraps ICU for
 * character properties, normalization, grapheme breaks, lower-casing and charset decoding. Calls
 * that take 32-bit lengths get long texts in pieces from for_each_piece, which cuts only before a
 * character that no rule looks across. The lower-casing case map is kept once per thread. Charset
 * decoding opens a converter whose to-Unicode callback writes U+FFFD for bad bytes.
 */
#include "base/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "base/ascii.hpp"
#include "base/error.hpp"

namespace kivo::utf8 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character with ICU's macro, which steps over an ill-formed
// sequence by its maximal subpart (the Unicode recommendation for U+FFFD).
// The macro works on 32-bit offsets, so it sees a window of at most one
// character's length: texts past 2 GiB decode like any other.
inline int32_t decode_at(std::string_view s, size_t& i) {
  // Expects i < s.size(); each caller here checks that before calling.
  const auto* window = reinterpret_cast<const uint8_t*>(s.data()) + i;
  // Four bytes is the longest UTF-8 character, so the window never needs more, and its length
  // always fits in 32 bits.
  const auto length = static_cast<int32_t>(std::min<size_t>(s.size() - i, 4));
  int32_t pos = 0;
  UChar32 c;
  U8_NEXT(window, pos, length, c);
  // U8_NEXT moves pos forward by at least one byte even on an ill-formed sequence, so every loop
  // built on decode_at makes progress.
  i += static_cast<size_t>(pos);
  return c;
}

}  // namespace

// Stops at the first ill-formed sequence; an empty text is valid.
bool valid(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // Plain ASCII is the common case; skip it without the decoder.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    if (decode_at(bytes, i) < 0) return false;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  // Valid input is copied unchanged, so the decoder loop below runs only when there is something
  // to replace.
  if (valid(bytes)) return std::string(bytes);
  std::string out;
  // The output can grow: one bad byte becomes the three bytes of U+FFFD.
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    size_t start = i;
    int32_t c = decode_at(bytes, i);
    // Example: "\xC3(" gives U+FFFD then "(": 0xC3 needs a continuation byte, "(" is not one, so
    // the maximal subpart is 0xC3 alone.
    if (c < 0) {
      append(out, kReplacement);
    } else {
      // Well-formed characters keep their original bytes rather than being encoded again.
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

char32_t next(std::string_view text, size_t& i) {
  int32_t c = decode_at(text, i);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

// Precondition i > 0. Walks back over at most three continuation bytes, then decodes forward to
// check that exactly one character ends at i.
char32_t prev(std::string_view text, size_t& i) {
  size_t start = i - 1;
  // A character is at most four bytes: three continuation bytes at most.
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  size_t at = start;
  char32_t c = next(text, at);
  // Example: "a\x80" with i = 2 walks back to 0, decodes "a" ending at 1, not 2, so i becomes 1
  // and U+FFFD is returned.
  if (at != i) {
    // Not one well-formed character: step back over the last byte alone.
    start = i - 1;
    c = kReplacement;
  }
  i = start;
  return c;
}

void append(std::string& out, char32_t cp) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(cp), error);
  // U8_APPEND reports an error for a surrogate or a value above U+10FFFF; U+FFFD always encodes,
  // so this recursion is one level deep.
  if (error) {
    append(out, kReplacement);
    return;
  }
  out.append(buf, static_cast<size_t>(len));
}

std::string encode(char32_t cp) {
  std::string out;
  append(out, cp);
  return out;
}

size_t length(std::string_view text) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx) without decoding. For valid UTF-8
  // this is the character count.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

size_t prefix_bytes(std::string_view text, size_t chars) {
  size_t i = 0;
  // Each ill-formed subpart counts as one character, because next steps over it as one U+FFFD.
  while (chars > 0 && i < text.size()) {
    next(text, i);
    --chars;
  }
  return i;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  // Every character takes at least one byte, so the byte count bounds the output size.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) out.push_back(next(text, i));
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  // Exact for ASCII; longer characters make the string grow.
  out.reserve(text.size());
  for (char32_t c : text) append(out, c);
  return out;
}

}  // namespace kivo::utf8

namespace kivo::unicode {

bool is_white_space(char32_t cp) {
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}
bool is_alphabetic(char32_t cp) {
  return u_isUAlphabetic(static_cast<UChar32>(cp));
}
bool is_numeric(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}
bool is_alphanumeric(char32_t cp) {
  return is_alphabetic(cp) || is_numeric(cp);
}
bool is_uppercase(char32_t cp) {
  return u_isUUppercase(static_cast<UChar32>(cp));
}
bool is_lowercase(char32_t cp) {
  return u_isULowercase(static_cast<UChar32>(cp));
}
bool is_mark(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_M_MASK) != 0;
}
bool is_nonspacing_mark(char32_t cp) {
  return u_charType(static_cast<UChar32>(cp)) == U_NON_SPACING_MARK;
}
bool is_letter(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0;
}
bool is_uppercase_letter(char32_t cp) {
  return u_charType(static_cast<UChar32>(cp)) == U_UPPERCASE_LETTER;
}
bool is_decimal_digit(char32_t cp) {
  return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}
bool is_word(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  // ASCII takes a shortcut around the ICU property lookups.
  if (cp < 0x80) {
    return is_ascii_alnum(cp) || cp == '_';
  }
  return u_isUAlphabetic(c) ||
         (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
}

bool is_punctuation(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_P_MASK) != 0;
}
bool is_other(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_C_MASK) != 0;
}

namespace {

// ICU owns the returned instance; it must not be deleted, and a reference to it stays usable.
const icu::Normalizer2& decomposer(bool compatibility) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = compatibility ? icu::Normalizer2::getNFKDInstance(status)
                                               : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw InternalFailure("cannot load the decomposition tables");
  return *norm;
}

const icu::Normalizer2& composer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw InternalFailure("cannot load the composition tables");
  return *norm;
}

}  // namespace

std::u32string decompose(char32_t cp, bool compatibility) {
  // Nothing below U+00C0 has a canonical decomposition. U+00A0 to U+00BF do have compatibility
  // ones, e.g. U+00A0 becomes U+0020 under NFKD.
  if (cp < 0xC0) {
    if (!compatibility || cp < 0xA0) return std::u32string(1, cp);
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString in(static_cast<UChar32>(cp));
  icu::UnicodeString out = decomposer(compatibility).normalize(in, status);
  if (U_FAILURE(status)) throw InternalFailure("decomposition failed");
  std::u32string result;
  // The ICU result is UTF-16; U16_LENGTH steps one unit, or two for a surrogate pair.
  for (int32_t i = 0; i < out.length();) {
    UChar32 c = out.char32At(i);
    result.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return result;
}

uint8_t combining_class(char32_t cp) {
  // Every character below U+0300 has combining class 0, so the ICU lookup is skipped.
  if (cp < 0x300) return 0;
  return u_getCombiningClass(static_cast<UChar32>(cp));
}

char32_t compose_pair(char32_t first, char32_t second) {
  UChar32 c = composer().composePair(static_cast<UChar32>(first), static_cast<UChar32>(second));
  // ICU returns a negative value when the pair has no primary composite; the header promises 0
  // instead.
  return c < 0 ? 0 : static_cast<char32_t>(c);
}

std::vector<size_t> grapheme_ends(std::string_view text) {
  std::vector<size_t> ends;
  if (text.empty()) return ends;
  UErrorCode status = U_ZERO_ERROR;
  // Each call creates its own iterator, freed by the unique_ptr.
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw InternalFailure("cannot load the grapheme rules");
  // The UText takes a 64-bit length, so this text needs no cutting into pieces. It is allocated
  // here and closed after the loop.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw InternalFailure("cannot open a text for grapheme breaks");
  breaks->setText(ut, status);
  // On a UTF-8 UText the iterator's positions are byte offsets.
  for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) {
    ends.push_back(static_cast<size_t>(at));
  }
  utext_close(ut);
  return ends;
}

bool is_printable(char32_t cp) {
  // Controls below the blank are rejected, and printable ASCII passes, so U+0020 is printable
  // though it is a space separator. DEL (U+007F) falls through to the switch as a control.
  if (cp < 0x20) return false;
  if (cp < 0x7F) return true;
  auto c = static_cast<UChar32>(cp);
  // Example: U+0301 combining acute extends the grapheme before it, so it is not shown alone.
  // U+00A0 is rejected below as a space separator.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One case map for the root locale per thread (a UCaseMap is not shareable).
UCaseMap* root_case_map() {
  // Created on the first call in each thread and closed by CaseMapCloser when that thread ends.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) throw InternalFailure("cannot open the root case map");
    return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
  }();
  return map.get();
}

// ICU takes lengths of 32 bits: a text is handed over in pieces of about
// kPiece bytes, each ending before a character for which `separates` holds,
// so that no rule looks across the cut. A run without such a character is
// cut at a character boundary once it reaches kLongestPiece.
constexpr size_t kPiece = 1 << 16;
constexpr size_t kLongestPiece = size_t{1} << 26;

// A text of at most kPiece bytes goes to take whole. Otherwise the scan starts at byte kPiece and
// stops before kLongestPiece, so every piece stays under 2^26 bytes, well within ICU's 32-bit
// lengths.
template <class Separates, class Take>
void for_each_piece(std::string_view text, const Separates& separates, const Take& take) {
  while (text.size() > kPiece) {
    size_t cut = 0;
    // The first separating character at or after kPiece, at a character
    // boundary (a lead byte).
    for (size_t i = kPiece; i < text.size() && i < kLongestPiece;) {
      // Offset kPiece may fall inside a character; continuation bytes are skipped until a lead
      // byte.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
        ++i;
        continue;
      }
      size_t next = i;
      if (separates(utf8::next(text, next))) {
        cut = i;
        break;
      }
      i = next;
    }
    // cut is 0 only when nothing was found, because a found cut is at least kPiece. If the
    // remainder fits in kLongestPiece it is passed whole by the final take.
    if (cut == 0) {
      if (text.size() <= kLongestPiece) break;
      cut = kLongestPiece;
      while ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    }
    // Example: a 100000-byte run of ASCII letters with a blank at byte 70000, under to_lower's
    // test, gives a first piece of 70000 bytes. The remaining 30000 bytes fit in kPiece and go
    // whole.
    take(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  take(text);
}

}  // namespace

std::string to_lower(std::string_view text) {
  // Text that is all ASCII and has no capital is already lower case and is returned as a copy.
  bool ascii_lower = true;
  for (unsigned char c : text) {
    if (c >= 0x80 || is_ascii_upper(c)) {
      ascii_lower = false;
      break;
    }
  }
  if (ascii_lower) return std::string(text);
  // ICU gets well-formed input; ill-formed bytes come out as U+FFFD.
  const std::string valid_text = utf8::lossy(text);
  std::string out;
  out.reserve(valid_text.size());
  // Final sigma looks at the letters around it, never across a character
  // that is neither cased nor case-ignorable, such as a blank or a digit.
  const auto separates = [](char32_t cp) {
    // Only ASCII is tested, to keep the scan cheap. The apostrophe, period, colon, caret and grave
    // accent are case-ignorable, so the final-sigma rule may look through them, and a cut there
    // could change its result.
    return cp < 0x80 && !is_ascii_alpha(cp) && cp != '\'' && cp != '.' && cp != ':' && cp != '^' &&
           cp != '`';
  };
  for_each_piece(valid_text, separates, [&](std::string_view piece) {
    // Lower-casing can lengthen text (U+0130 is two bytes, its lower case "i" plus U+0307 is
    // three); the 16 spare bytes often avoid a second call.
    std::string lowered(piece.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      int32_t n = ucasemap_utf8ToLower(root_case_map(), lowered.data(),
                                       static_cast<int32_t>(lowered.size()), piece.data(),
                                       static_cast<int32_t>(piece.size()), &status);
      // On overflow ICU returns the length it needs. The buffer is resized to exactly that and the
      // call is tried once more; a second overflow throws below.
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        lowered.assign(static_cast<size_t>(n), '\0');
        continue;
      }
      if (U_FAILURE(status)) throw InternalFailure("lower-casing failed");
      out.append(lowered.data(), static_cast<size_t>(n));
      return;
    }
  });
  return out;
}

// A character that cannot be encoded becomes U+FFFD first, and that is returned unchanged.
std::string char_to_lower(char32_t cp) {
  // Lower-casing the character alone gives the full mapping without context.
  return to_lower(utf8::encode(cp));
}

char32_t simple_fold(char32_t cp) {
  // A character with no folding comes back as itself.
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

std::string nfkd(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) throw InternalFailure("cannot load the NFKD tables");
  std::string result;
  result.reserve(text.size());
  // Normalization never reorders or composes across a character with a
  // boundary before it.
  const auto separates = [norm](char32_t cp) {
    // A cut before a character with a boundary before it leaves the result unchanged, so the
    // pieces' normalized forms concatenate to the whole text's.
    return norm->hasBoundaryBefore(static_cast<UChar32>(cp));
  };
  for_each_piece(text, separates, [&](std::string_view piece) {
    icu::UnicodeString in = icu::UnicodeString::fromUTF8(
        icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
    // status is shared by every piece; the first failure throws, so it is never carried into the
    // next piece.
    icu::UnicodeString out = norm->normalize(in, status);
    if (U_FAILURE(status)) throw InternalFailure("NFKD failed");
    out.toUTF8String(result);
  });
  return result;
}

// Returns a view into `text`, so it lives only as long as the caller's buffer. An all-white-space
// text gives an empty view.
std::string_view trim(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t i = start;
    if (!is_white_space(utf8::next(text, i))) break;
    start = i;
  }
  size_t end = text.size();
  while (end > start) {
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    size_t i = back;
    if (!is_white_space(utf8::next(text, i))) break;
    end = back;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  // piece holds the start of the current non-white run, or npos between runs. Example: "  a  bc"
  // gives "a" and "bc", as views into `text`.
  size_t piece = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    bool white = is_white_space(utf8::next(text, i));
    if (white && piece != std::string_view::npos) {
      pieces.push_back(text.substr(piece, at - piece));
      piece = std::string_view::npos;
    } else if (!white && piece == std::string_view::npos) {
      piece = at;
    }
  }
  if (piece != std::string_view::npos) pieces.push_back(text.substr(piece));
  return pieces;
}

size_t longest_alphanumeric_run(std::string_view text) {
  size_t best = 0, run = 0;
  for (size_t i = 0; i < text.size();) {
    // The run is counted in characters. An ill-formed subpart decodes as U+FFFD, which is neither
    // alphabetic nor numeric, so it ends the run.
    if (is_alphanumeric(utf8::next(text, i))) {
      best = std::max(best, ++run);
    } else {
      run = 0;
    }
  }
  return best;
}

namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// ICU's own substitution gives U+001A for the converters whose substitute
// byte is SUB; every bad sequence here becomes U+FFFD.
void replace_bad_bytes(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* status) {
  // Reasons up to UCNV_IRREGULAR cover unassigned, illegal and irregular input.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  *status = U_ZERO_ERROR;
  // Clearing the status, just above, lets conversion go on past the bad sequence instead of
  // stopping. Exactly one U+FFFD is written per sequence.
  const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

Converter open_converter(std::string_view charset) {
  const std::string name(charset);
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name.c_str(), &status));
  // An unknown charset name yields no converter, and the caller reports it as nothing.
  if (U_FAILURE(status) || !converter) return nullptr;
  // The callback gets no context: it needs none to write U+FFFD.
  ucnv_setToUCallBack(converter.get(), replace_bad_bytes, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

std::string convert(UConverter* converter, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Pieces of at most 64 KiB: ICU counts in 32-bit lengths, and a piece's
  // UTF-16 form stays small. A sequence cut at a piece's end is kept by the
  // converter for the next piece (flush only at the last).
  constexpr size_t kPiece = 64 * 1024;
  // Eight spare units; any output that does not fit is handled by the overflow loop below.
  std::vector<UChar> units(kPiece + 8);
  const char* source = bytes.data();
  const char* const end = bytes.data() + bytes.size();
  // An empty input still runs once, with last set, so the converter is flushed and the result is
  // empty.
  do {
    const char* piece_end = source + std::min<size_t>(kPiece, static_cast<size_t>(end - source));
    // Flushing only with the last piece keeps a sequence cut at a piece end inside the converter
    // until its remaining bytes arrive.
    const bool last = piece_end == end;
    UErrorCode status;
    do {
      status = U_ZERO_ERROR;
      UChar* target = units.data();
      ucnv_toUnicode(converter, &target, units.data() + units.size(), &source, piece_end, nullptr,
                     last, &status);
      // A read-only alias of the units just written; it is converted to UTF-8 and appended before
      // the buffer is reused.
      icu::UnicodeString part(false, units.data(), static_cast<int32_t>(target - units.data()));
      part.toUTF8String(out);
    } while (status == U_BUFFER_OVERFLOW_ERROR);
    if (U_FAILURE(status)) throw InternalFailure("character set conversion failed");
  } while (source != end);
  return out;
}

}  // namespace

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset) {
  Converter converter = open_converter(charset);
  if (!converter) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // A UTF-8 label goes through utf8::lossy, so ill-formed input gets the same maximal-subpart
  // replacements as everywhere else in this file.
  const char* canonical = ucnv_getName(converter.get(), &status);
  if (U_SUCCESS(status) && std::string_view(canonical) == "UTF-8") return utf8::lossy(bytes);
  return convert(converter.get(), bytes);
}

std::string decode_undeclared(std::string_view bytes) {
  // Valid UTF-8 is returned unchanged; any ill-formed sequence sends the whole text through
  // windows-1252 instead.
  if (utf8::valid(bytes)) return std::string(bytes);
  Converter converter = open_converter("windows-1252");
  if (!converter) throw InternalFailure("ICU has no windows-1252 converter");
  return convert(converter.get(), bytes);
}

}  // namespace kivo::unicode
