/*
 * Tests the text scanner: the kinds and order of its rule list, what each rule's pattern finds,
 * the date shape, and email collection. It also tests the hand-written display-name matcher, both
 * on fixed cases and against the pattern it stands for on 30,000 generated texts. The last tests
 * cover the word helpers that fold words, test for capitals, split out capitalised and particle
 * words, and compact a value to its significant characters. All tests share one scanner, built on
 * first use.
 */
#include "detect/text_scanner.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kivo::detect {
namespace {

// The function-local static is built on the first call only, and its initialisation is
// thread-safe, so every test reuses one scanner rather than rebuilding all the patterns.
const TextScanner& scanner() {
  static const TextScanner s = build_text_scanner();
  return s;
}

// Subject::check has to accept the text before any pattern runs on it; each Match is cut back out
// of the original text and copied into a std::string, so the result does not depend on the
// subject.
std::vector<std::string> all_matches(const Pattern& p, std::string_view text) {
  auto subject = Subject::check(text);
  EXPECT_TRUE(subject);
  auto found = p.find_all(*subject);
  EXPECT_TRUE(found) << found.error().message();
  std::vector<std::string> out;
  for (const Match& m : *found) out.emplace_back(m.text(text));
  return out;
}

using Strings = std::vector<std::string>;

// The rules are pairs of a kind and a pattern. Both the count and the order are pinned, and "ip"
// appears twice, at positions 2 and 3; the next test's enum indexes rules by these same positions.
TEST(TextScannerTest, RulesInTheirOrder) {
  const TextScanner& s = scanner();
  const char* kinds[] = {"email",     "url",  "ip",    "ip",    "iban",
                         "iban_like", "card", "phone", "number"};
  ASSERT_EQ(s.rules.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(s.rules[i].first, kinds[i]);
}

TEST(TextScannerTest, RulesMatchWhatTheyName) {
  // The enumerators take the values 0 to 8 in the order of the kinds checked above, so Ip4 and Ip6
  // pick the two "ip" rules.
  enum { Email, Url, Ip4, Ip6, Iban, IbanLike, Card, Phone, Number };
  struct Case {
    int rule;
    std::string text;
    Strings want;
  };
  const Case cases[] = {
      {Email, "write to anna.berg+x@mail.example.org now", {"anna.berg+x@mail.example.org"}},
      {Email, "no domain: anna@localhost", {}},
      {Url, "see https://kivo.example/a?b=1. Then", {"https://kivo.example/a?b=1."}},
      {Url,
       "at www.kivo.example, or (http://x.example/y)",
       {"www.kivo.example,", "http://x.example/y)"}},
      {Url, "go https://a.example/x next", {"https://a.example/x"}},
      {Url, "<https://a.example/x>", {"https://a.example/x"}},
      {Ip4, "host 10.0.0.1 and 999.300.1.2", {"10.0.0.1", "999.300.1.2"}},
      {Ip4, "version 1.2.3", {}},
      {Ip6, "at 10:30:45 sharp", {"10:30:45"}},
      {Ip6, "at 10:30 sharp", {}},
      {Ip6, "fe80::1 or fe80:0:0::1", {"fe80:0:0::1"}},
      {Iban, "IBAN DE89 3704 0044 0532 0130 00.", {"DE89 3704 0044 0532 0130 00"}},
      {Iban, "DE89370400440532013000", {"DE89370400440532013000"}},
      {IbanLike, "konto no 12 3456 7890 1234", {"no 12 3456 7890 1234"}},
      {Card, "card 4111 1111-1111 1111 ok", {"4111 1111-1111 1111"}},
      {Card, "short 4111 1111 1111", {}},
      {Phone, "call +49 (170) 123-4567.", {"+49 (170) 123-4567"}},
      {Phone, "on 2024-03-12", {"2024-03-12"}},
      {Phone, "ref AB1234567", {}},
      {Card, "ref AB12345678901234", {}},
      {Number, "ref AB1234567", {"1234567"}},
      {Number, "12345 and 123456", {"123456"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(all_matches(scanner().rules[c.rule].second, c.text), c.want);
  }
}

TEST(TextScannerTest, DateShapeIsAWholeDateWithAFourDigitYear) {
  struct Case {
    std::string text;
    bool want;
  };
  // The shape must cover the whole text: a trailing space fails and a two-digit year fails, but
  // mixed separators ("2024-03.12") and a year at the end pass.
  const Case cases[] = {
      {"2024-03.12", true},   {"12/3/2024", true},     {"12.03.24", false},
      {"2024-03-12 ", false}, {"170 123 4567", false},
  };
  for (const Case& c : cases) {
    auto subject = Subject::check(c.text);
    auto found = scanner().date_shape.search(*subject);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.want) << c.text;
  }
}

// Email collection must skip "x@y", which has no dot after the "@", and keep an address written
// inside angle brackets after a quoted name.
TEST(TextScannerTest, CollectEmailsViewsIntoTheText) {
  std::string text = "From a@b.example to \"C\" <c.d@e.example>, not x@y";
  auto emails = collect_emails(scanner(), text);
  ASSERT_TRUE(emails);
  ASSERT_EQ(emails->size(), 2u);
  EXPECT_EQ((*emails)[0], "a@b.example");
  EXPECT_EQ((*emails)[1], "c.d@e.example");
  // The results are views into the caller's string, not copies: "From " is 5 bytes, so the first
  // address starts at text.data() + 5.
  EXPECT_EQ((*emails)[0].data(), text.data() + 5);
  auto none = collect_emails(scanner(), "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The trailing 0xFF byte makes the whole call fail, even though a valid address comes before it.
  EXPECT_FALSE(collect_emails(scanner(), "a@b.c \xFF"));
}

struct NameCase {
  std::string text;
  Strings names;  // the quoted name, else the words
};

// The quoted range is used when it matched, else the range of plain words; each Range is cut from
// the text by its start and size.
Strings names_in(std::string_view text) {
  Strings out;
  for (const DisplayName& d : find_display_names(text)) {
    Range r = d.quoted.matched() ? d.quoted : d.words;
    out.emplace_back(text.substr(r.start, r.size()));
  }
  return out;
}

// A one-letter quoted name gives nothing while "Al" does. A tab before "<" is allowed but a
// newline is not. Plain names keep at most the last four capitalised words right before the
// address. A lowercase particle such as "van" cuts the run, and "mcDonald" yields only "Donald".
// Malformed addresses yield no name at all.
TEST(DisplayNameTest, FindsQuotedAndUnquotedNames) {
  const NameCase cases[] = {
      {"From: \"Berg, Anna\" <anna@example.com>", {"Berg, Anna"}},
      {"\"A\" <a@b.c>", {}},
      {"\"Al\"\t<a@b.c>", {"Al"}},
      {"To: Anna <anna@example.com>", {"Anna"}},
      {"Anna Maria van Berg <a@b.c>", {"Berg"}},
      {"Anna Maria Lisa Berg Olsen <a@b.c>", {"Maria Lisa Berg Olsen"}},
      {"Berg, Anna <a@b.c>, O’Neil <o@n.ie>", {"Berg, Anna", "O’Neil"}},
      {"McDonald <m@d.com>", {"McDonald"}},
      {"mcDonald <m@d.com>", {"Donald"}},
      {"Anna <@b.c> Berg <a@> Olsen <a b@c>", {}},
      {"Åsa Öberg <a@b.c> and Anna <a@b.c>", {"Åsa Öberg", "Anna"}},
      {"Anna\n<a@b.c>", {}},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(names_in(c.text), c.names);
  }
}

// The pattern the hand matcher stands for, on texts that do hold addresses
// after capitalised words and quotes (without an address the engine gives up
// at once and nothing is compared).
TEST(DisplayNameTest, SameAsThePatternOnGeneratedTexts) {
  // Each Match of this pattern supplies the whole match, group 1 (the quoted name) and group 2
  // (the plain words), which are compared field by field with the hand matcher's DisplayName.
  const Pattern pattern = Pattern::fixed(kDisplayNamePattern);
  // The pieces mix capitalised, uppercase and lowercase words, quotes, whitespace, commas, and
  // well-formed and malformed addresses. They also include combining marks, a titlecase letter, a
  // Roman numeral and Greek letters, so random joins reach the matcher's edge cases.
  const std::vector<std::string> pieces = {"Anna",
                                           "Berg",
                                           "McDonald",
                                           "ÅSA",
                                           "Östen",
                                           "von",
                                           "O’Neil",
                                           "J.",
                                           "Smith-Jones",
                                           "x",
                                           "A",
                                           "Σίσυφος",
                                           "Abcdefghijabcdefghijabcdefghij",
                                           "\"",
                                           "\"Anna Berg\"",
                                           " ",
                                           " ",
                                           "\t",
                                           ",",
                                           ", ",
                                           "<",
                                           ">",
                                           "@",
                                           "<a@b.c>",
                                           "<anna@example.com>",
                                           "<x@y>",
                                           "<a@b@c>",
                                           "<@b>",
                                           "<a@>",
                                           "\n",
                                           "1",
                                           "é",
                                           "e\u0301",
                                           "'",
                                           "(",
                                           "_",
                                           "ǅ",
                                           "Ⅻ"};
  // A fixed seed makes the 30,000 texts the same on every run; each text joins 1 to 14 random
  // pieces.
  std::mt19937 random(13);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), count(1, 14);
  size_t quoted = 0, unquoted = 0;
  for (int i = 0; i < 30'000; ++i) {
    std::string text;
    for (size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
    auto subject = Subject::check(text);
    ASSERT_TRUE(subject);
    auto want = pattern.find_all(*subject);
    ASSERT_TRUE(want);
    std::vector<DisplayName> got = find_display_names(text);
    ASSERT_EQ(got.size(), want->size()) << text;
    for (size_t k = 0; k < got.size(); ++k) {
      const Match& m = (*want)[k];
      EXPECT_EQ(got[k], (DisplayName{m.whole(), m.group(1), m.group(2)})) << text;
      (m.group(1).matched() ? quoted : unquoted) += 1;
    }
  }
  // These lower bounds make sure the generated texts actually exercise both the quoted and the
  // unquoted branch, so agreement is not empty.
  EXPECT_GT(quoted, 300u);
  EXPECT_GT(unquoted, 3000u);
}

TEST(WordOperationsTest, FoldWord) {
  struct Case {
    std::string word, want;
  };
  const Case cases[] = {
      {"ÅSTRÖM", "astrom"},
      {"Müller", "muller"},
      {"\uFB01ne", "fine"},  // fi ligature
      {"İstanbul", "istanbul"},
      {"O’Neil-Smith", "o’neil-smith"},
      {"e\u0301te\u0301", "ete"},
      {"ΣΊΣΥΦΟΣ", "σισυφοσ"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fold_word(c.word), c.want) << c.word;
}

TEST(WordOperationsTest, StartsWithCapital) {
  struct Case {
    std::string word;
    bool want;
  };
  // A first letter counts when it is uppercase or titlecase, and also for a letter with no case
  // such as 東; lowercase, ß, a digit or punctuation first, and the empty string do not count.
  const Case cases[] = {
      {"Anna", true}, {"Ärger", true},  {"ǅemal", true}, {"東京", true}, {"anna", false},
      {"1A", false},  {"'Anna", false}, {"", false},     {"ß", false},
  };
  for (const Case& c : cases) EXPECT_EQ(starts_with_capital(c.word), c.want) << c.word;
}

TEST(WordOperationsTest, CapitalisedAndParticleWords) {
  struct Case {
    std::string value;
    Strings capitalised, particles;
  };
  // Both lists hold folded words. A word holding an ASCII digit ("B12") and the one-letter "A" are
  // left out. Lowercase words are particles, except a lowercase last word ("vogel").
  const Case cases[] = {
      {"Tamsin van Rell", {"tamsin", "rell"}, {"van"}},
      {"Jean-Luc O’Neil de la Cruz", {"jean-luc", "o’neil", "cruz"}, {"de", "la"}},
      {"Room B12 A Xy", {"room", "xy"}, {}},
      {"Zimmer Б٣ک", {"zimmer", "б٣ک"}, {}},  // an Arabic-Indic digit is no ASCII digit
      {"anna von der vogel", {}, {"anna", "von", "der"}},
      {"ÅSA Öberg", {"asa", "oberg"}, {}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto capitalised = capitalised_words(scanner(), c.value);
    auto particles = particle_words(scanner(), c.value);
    ASSERT_TRUE(capitalised && particles);
    EXPECT_EQ(*capitalised, c.capitalised);
    EXPECT_EQ(*particles, c.particles);
  }
}

TEST(WordOperationsTest, CompactChars) {
  struct Case {
    std::string value;
    std::u32string want;
  };
  const Case cases[] = {
      {"+49 (170) 123-45.67/8",
       U"491701234567"
       U"8"},
      {"12\u201234,5\u20136\u20107\u20118", U"12\u201234,5678"},  // figure dash and comma stay
      {"Anna.Berg@Example.COM", U"annaberg@examplecom"},
      {"İ", U"i\u0307"},
      {" \t", U""},
      {"", U""},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_chars(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace kivo::detect
