#include "base/unicode.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unicode/uloc.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scratch.hpp"

namespace kivo {
namespace {

using unicode::char_to_lower;
using unicode::to_lower;

TEST(UnicodeTest, PropertiesAreUnicodes) {
  struct Case {
    char32_t cp;
    bool white, alphabetic, numeric, upper, lower;
  };
  const Case cases[] = {
      {U' ', true, false, false, false, false},
      {U'\t', true, false, false, false, false},
      {0x0085, true, false, false, false, false},   // next line
      {0x00A0, true, false, false, false, false},   // no-break space
      {0x2003, true, false, false, false, false},   // em space
      {0x3000, true, false, false, false, false},   // ideographic space
      {0x180E, false, false, false, false, false},  // Mongolian vowel separator: no longer space
      {0x200B, false, false, false, false, false},  // zero width space
      {0xFEFF, false, false, false, false, false},  // byte-order mark
      {U'a', false, true, false, false, true},
      {U'Z', false, true, false, true, false},
      {U'_', false, false, false, false, false},
      {0x0345, false, true, false, false, true},  // combining ypogegrammeni: a mark, yet Alphabetic
      {0x0301, false, false, false, false, false},  // combining acute: a mark, not Alphabetic
      {0x2160, false, true, true, true, false},     // Roman numeral one: Nl, Alphabetic, Uppercase
      {0x2170, false, true, true, false, true},     // small Roman numeral one
      {0x00AA, false, true, false, false, true},    // feminine ordinal: Lo, yet Lowercase
      {0x01C5, false, true, false, false, false},   // Dž titlecase: neither upper nor lower
      {0x4E2D, false, true, false, false, false},   // CJK ideograph: a letter without case
      {U'7', false, false, true, false, false},
      {0x00B2, false, false, true, false, false},  // superscript two
      {0x00BD, false, false, true, false, false},  // vulgar fraction one half
      {0x0663, false, false, true, false, false},  // Arabic-Indic digit three
      {0x24B6, false, true, false, true, false},   // circled capital A: So, Alphabetic, Uppercase
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.cp));
    EXPECT_EQ(unicode::is_white_space(c.cp), c.white);
    EXPECT_EQ(unicode::is_alphabetic(c.cp), c.alphabetic);
    EXPECT_EQ(unicode::is_numeric(c.cp), c.numeric);
    EXPECT_EQ(unicode::is_alphanumeric(c.cp), c.alphabetic || c.numeric);
    EXPECT_EQ(unicode::is_uppercase(c.cp), c.upper);
    EXPECT_EQ(unicode::is_lowercase(c.cp), c.lower);
  }
}

TEST(UnicodeTest, ToLowerIsFullRootLocaleMapping) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"already lower 123", "already lower 123"},
      {"MIRA Tomas", "mira tomas"},
      {"I", "i"},                                                // never the Turkish dotless ı
      {"\u0130", "i\u0307"},                                     // İ: i and combining dot above
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // ΟΔΟΣ: final ς
      {"\u03A3", "\u03C3"},                                      // a lone Σ is not final
      {"\u039F\u03A3 \u03A3\u039F", "\u03BF\u03C2 \u03C3\u03BF"},
      {"\u00C5SA \u00D8RN", "\u00E5sa \u00F8rn"},
      {"\u2160\u2161", "\u2170\u2171"},  // Roman numerals have case
      {"STRA\u1E9E", "stra\u00DF"},      // capital sharp s
      {"a\xFFZ", "a\uFFFDz"},            // ill-formed input is repaired, not lost
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower(c.in), c.want) << c.in;
}

TEST(UnicodeTest, ToLowerIgnoresTheDefaultLocale) {
  std::string saved = uloc_getDefault();
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::string lower = to_lower("ISTANBUL I");
  std::string one = char_to_lower(U'I');
  uloc_setDefault(saved.c_str(), &status);
  EXPECT_EQ(lower, "istanbul i");
  EXPECT_EQ(one, "i");
}

TEST(UnicodeTest, CharToLowerHasNoContext) {
  struct Case {
    char32_t cp;
    std::string want;
  };
  const Case cases[] = {
      {U'A', "a"},        {U'a', "a"},
      {U'7', "7"},        {0x0130, "i\u0307"},
      {0x03A3, "\u03C3"}, {0x212A, "k"},            // Kelvin sign
      {0x00DF, "\u00DF"},                           // ß stays one character when lower-cased
      {0x1E9E, "\u00DF"}, {0x10400, "\U00010428"},  // Deseret: outside the basic plane
  };
  for (const Case& c : cases) {
    EXPECT_EQ(char_to_lower(c.cp), c.want) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

TEST(UnicodeTest, SimpleFold) {
  struct Case {
    char32_t cp, want;
  };
  const Case cases[] = {
      {U'K', U'k'},     {0x212A, U'k'},    // Kelvin sign
      {0x00DF, 0x00DF},                    // ß: only full folding gives "ss"
      {0x1E9E, 0x00DF},                    // capital sharp s
      {0x03A3, 0x03C3}, {0x03C2, 0x03C3},  // final sigma folds to σ
      {0x017F, U's'},                      // long s
      {0x0130, 0x0130},                    // İ has no simple folding
      {U'7', U'7'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode::simple_fold(c.cp), c.want) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

TEST(UnicodeTest, Nfkd) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\uFB01", "fi"},  // fi ligature
      {"\u2460", "1"},   // circled digit one
      {"\u00B2", "2"},
      {"\u00C5", "A\u030A"},       // Å: letter and combining ring
      {"\u212B", "A\u030A"},       // Angstrom sign
      {"\uAC00", "\u1100\u1161"},  // Hangul syllable into its jamo
      {"\u00BD", "1\u20442"},      // one half: fraction slash
  };
  for (const Case& c : cases) EXPECT_EQ(unicode::nfkd(c.in), c.want) << c.in;
}

// Texts longer than ICU takes at once are handed over in pieces; the rules
// that look at neighbouring characters (final sigma, the order of combining
// marks) must not see the cuts.
TEST(UnicodeTest, LongTextsAreMappedAsAWhole) {
  std::string words, lowered, sigmas, final_sigma, marks, ordered;
  for (int i = 0; i < 40000; ++i) {
    words += "ΟΔΟΣ ";  // a capital word ending in sigma
    lowered += "οδος ";
    marks += "x̖́ ";
    ordered += "x̖́ ";
  }
  for (int i = 0; i < 100000; ++i) sigmas += "Σ";
  for (int i = 1; i < 100000; ++i) final_sigma += "σ";
  final_sigma += "ς";
  EXPECT_TRUE(unicode::to_lower(words) == lowered);
  EXPECT_TRUE(unicode::to_lower(sigmas) == final_sigma);
  EXPECT_TRUE(unicode::nfkd(marks) == ordered);
}

TEST(UnicodeTest, PatternClassesAndMarks) {
  struct Case {
    char32_t cp;
    bool mark, letter, upper_letter, digit, word;
  };
  const Case cases[] = {
      {U'a', false, true, false, false, true},
      {U'A', false, true, true, false, true},
      {0x01C5, false, true, false, false, true},   // Dž titlecase: a letter, not Lu
      {0x2160, false, false, false, false, true},  // Roman numeral one: Nl, Alphabetic
      {0x24B6, false, false, false, false, true},  // circled capital A: So, Alphabetic
      {0x0301, true, false, false, false, true},   // combining acute (Mn)
      {0x0903, true, false, false, false, true},   // Devanagari visarga (Mc)
      {0x20DD, true, false, false, false, true},   // combining enclosing circle (Me)
      {U'7', false, false, false, true, true},
      {0x0663, false, false, false, true, true},    // Arabic-Indic three
      {0x00B2, false, false, false, false, false},  // superscript two: No
      {U'_', false, false, false, false, true},
      {0x203F, false, false, false, false, true},  // undertie: Pc
      {0x200D, false, false, false, false, true},  // zero width joiner
      {U'-', false, false, false, false, false},
      {U'\u2019', false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.cp));
    EXPECT_EQ(unicode::is_mark(c.cp), c.mark);
    EXPECT_EQ(unicode::is_letter(c.cp), c.letter);
    EXPECT_EQ(unicode::is_uppercase_letter(c.cp), c.upper_letter);
    EXPECT_EQ(unicode::is_decimal_digit(c.cp), c.digit);
    EXPECT_EQ(unicode::is_word(c.cp), c.word);
  }
}

TEST(Utf8Test, PrevStepsBackOneCharacter) {
  const std::string text = "a\u00E9\u4E2D\U0001F600\xFF";
  std::vector<char32_t> back;
  for (size_t i = text.size(); i > 0;) back.push_back(utf8::prev(text, i));
  EXPECT_EQ(back, (std::vector<char32_t>{0xFFFD, 0x1F600, 0x4E2D, 0xE9, U'a'}));
}

TEST(Utf8Test, ValidAndLossy) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\uFFFD";
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\u00E9\u20AC\U0001F600", true, "\u00E9\u20AC\U0001F600"},
      {"\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},          // U+FFFF: a noncharacter, still well-formed
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xC0\x80", false, r + r},                      // overlong NUL
      {"\xE0\x80\xAF", false, r + r + r},              // overlong slash
      {"\xED\xA0\x80", false, r + r + r},              // surrogate D800
      {"\xF4\x90\x80\x80", false, r + r + r + r},      // above U+10FFFF
      {"a\xE2\x82", false, "a" + r},                   // truncated at the end: one replacement
      {"a\xE2\x82z", false, "a" + r + "z"},
      {"\x80", false, r},  // lone continuation byte
      {"\xFF\xFE", false, r + r},
      // The Unicode standard's example of maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::valid(c.in), c.valid) << ::testing::PrintToString(c.in);
    EXPECT_EQ(utf8::lossy(c.in), c.lossy) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, DecodeEncodeAndCount) {
  std::string text = "a\u00E9\u20AC\U0001F600";
  EXPECT_EQ(utf8::length(text), 4u);
  EXPECT_EQ(utf8::prefix_bytes(text, 0), 0u);
  EXPECT_EQ(utf8::prefix_bytes(text, 2), 3u);
  EXPECT_EQ(utf8::prefix_bytes(text, 3), 6u);
  EXPECT_EQ(utf8::prefix_bytes(text, 9), text.size());
  EXPECT_EQ(utf8::decode(text), std::u32string(U"a\u00E9\u20AC\U0001F600"));
  EXPECT_EQ(utf8::encode(utf8::decode(text)), text);
  size_t i = 1;
  EXPECT_EQ(utf8::next(text, i), char32_t{0xE9});
  EXPECT_EQ(i, 3u);
  // A surrogate or a value beyond U+10FFFF cannot be written as UTF-8.
  EXPECT_EQ(utf8::encode(char32_t{0xD800}), "\uFFFD");
  EXPECT_EQ(utf8::encode(char32_t{0x110000}), "\uFFFD");
}

TEST(UnicodeTest, TrimAndSplitOnWhiteSpace) {
  struct Case {
    std::string in, trimmed;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", "", {}},
      {" \t\n", "", {}},
      {"a", "a", {"a"}},
      {"  two  words\n", "two  words", {"two", "words"}},
      {"\u00A0x\u2003y\u3000", "x\u2003y", {"x", "y"}},
      {"\u0085a\u0085", "a", {"a"}},
      // Not White_Space: kept in place.
      {"\u200Bx\u180E", "\u200Bx\u180E", {"\u200Bx\u180E"}},
      {"\u00E9 \u00E9", "\u00E9 \u00E9", {"\u00E9", "\u00E9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode::trim(c.in), c.trimmed) << c.in;
    std::vector<std::string> got;
    for (std::string_view p : unicode::split_white_space(c.in)) got.emplace_back(p);
    EXPECT_EQ(got, c.pieces) << c.in;
  }
}

TEST(UnicodeTest, LongestAlphanumericRun) {
  struct Case {
    std::string in;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"%_%", 0},
      {"a-b-c", 1},
      {"anna_1x", 4},
      {"_12", 2},
      {"to%", 2},
      {"%oma_", 3},
      {"\u00E9t\u00E9", 3},       // counted in characters, not bytes
      {"x\u00B2\u00BD", 3},       // numeric beyond the ASCII digits
      {"e\u0301te", 2},           // a combining accent is neither Alphabetic nor numeric
      {"\u0663\u0664\u0665", 3},  // Arabic-Indic digits
  };
  for (const Case& c : cases) EXPECT_EQ(unicode::longest_alphanumeric_run(c.in), c.want) << c.in;
}

// Offsets past 2 GiB: the text is a sparse file mapped into memory, so the
// test reads one page, not gigabytes.
TEST(Utf8Test, DecodesPastTwoGibibytes) {
  testing::TempFolder folder;
  const std::string path = (folder.path() / "big").string();
  const off_t size = off_t{3} << 30;
  const off_t at = (off_t{5} << 29) + 1;  // 2.5 GiB and one byte
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::pwrite(fd, "\xC3\xA9", 2, at), 2);
  void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  std::string_view text(static_cast<const char*>(map), static_cast<size_t>(size));
  size_t i = static_cast<size_t>(at);
  EXPECT_EQ(utf8::next(text, i), char32_t{0xE9});
  EXPECT_EQ(i, static_cast<size_t>(at) + 2);
  i = text.size() - 1;
  EXPECT_EQ(utf8::next(text, i), char32_t{0});
  EXPECT_EQ(i, text.size());
  ::munmap(map, static_cast<size_t>(size));
}

TEST(UnicodeTest, DecodesNamedCharacterSets) {
  struct Case {
    std::string bytes, charset;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"K\xf6ln", "ISO-8859-1", "Köln"},
      {"K\xf6ln", "latin1", "Köln"},
      {"\xa4", "iso-8859-15", "€"},
      {"\x80\x9f", "Windows-1252", "€Ÿ"},
      {"\x1b$B$3$s$K$A$O\x1b(B", "ISO-2022-JP", "こんにちは"},
      // Bytes the set does not define become U+FFFD, never U+001A.
      {"a\xff"
       "b",
       "utf-8", "a\uFFFDb"},
      {"a\x80"
       "b",
       "us-ascii", "a\uFFFDb"},
      {"\x81", "shift_jis", "\uFFFD"},
      {"", "utf-8", ""},
      {"x", "x-unknown", std::nullopt},
      {"x", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode::decode_charset(c.bytes, c.charset), c.want) << c.charset;
  }
}

TEST(UnicodeTest, DecodesLongTextsAcrossPieces) {
  // Two-byte characters behind one ASCII byte: every piece boundary cuts one.
  std::string bytes = "a", want = "a";
  for (int i = 0; i < 100000; ++i) {
    bytes += "\x82\xa0";  // あ in Shift_JIS
    want += "あ";
  }
  EXPECT_EQ(unicode::decode_charset(bytes, "Shift_JIS"), want);
}

TEST(UnicodeTest, DecodesUndeclaredTextAsUtf8ElseWindows1252) {
  EXPECT_EQ(unicode::decode_undeclared("Köln €"), "Köln €");
  EXPECT_EQ(unicode::decode_undeclared("K\xf6ln \x80"), "Köln €");
  EXPECT_EQ(unicode::decode_undeclared("Köln \xf6"), "KÃ¶ln ö");
  EXPECT_EQ(unicode::decode_undeclared(""), "");
}

}  // namespace
}  // namespace kivo
