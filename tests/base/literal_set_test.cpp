#include "base/literal_set.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/pattern.hpp"
#include "base/unicode.hpp"

namespace kivo {
namespace {

using Hit = LiteralSet::Hit;

std::vector<Hit> all_hits(const LiteralSet& set, std::string_view text) {
  std::vector<Hit> hits;
  size_t from = 0;
  while (auto hit = set.find(text, from)) {
    hits.push_back(*hit);
    from = hit->end;
  }
  return hits;
}

// The plain rule: at each start, left to right, the first literal in the list
// whose folded characters equal the text's folded characters from there.
std::vector<Hit> plain_hits(const std::vector<std::string>& literals, std::string_view text) {
  std::vector<Hit> hits;
  for (size_t start = 0; start < text.size();) {
    std::optional<Hit> hit;
    for (size_t k = 0; k < literals.size() && !hit; ++k) {
      const std::string& lit = literals[k];
      if (lit.empty()) continue;
      size_t i = start, j = 0;
      bool equal = true;
      while (j < lit.size()) {
        if (i >= text.size() ||
            unicode::simple_fold(utf8::next(lit, j)) != unicode::simple_fold(utf8::next(text, i))) {
          equal = false;
          break;
        }
      }
      if (equal) hit = Hit{start, i, k};
    }
    if (hit) {
      hits.push_back(*hit);
      start = hit->end;
    } else {
      utf8::next(text, start);
    }
  }
  return hits;
}

// No letter or digit of any script right before or after the hit.
bool alone(std::string_view text, const Hit& hit) {
  size_t before = hit.start, after = hit.end;
  if (before > 0 && unicode::is_alphanumeric(utf8::prev(text, before))) return false;
  return after == text.size() || !unicode::is_alphanumeric(utf8::next(text, after));
}

TEST(LiteralSetTest, FindsByFoldedCharactersInListOrder) {
  const std::string kelvin = "\xe2\x84\xaa", long_s = "\xc5\xbf", sharp_s = "\xc3\x9f",
                    capital_sharp_s = "\xe1\xba\x9e";
  struct Case {
    std::vector<std::string> literals;
    std::string text;
    std::vector<Hit> want;
  };
  const Case cases[] = {
      {{"anna"}, "ANNA and Anna", {{0, 4, 0}, {9, 13, 0}}},
      // At one start the first in the list wins, even when a later one is longer.
      {{"ann", "anna"}, "annabel", {{0, 3, 0}}},
      {{"anna", "ann"}, "annabel", {{0, 4, 0}}},
      // A longer literal that fails part-way leaves the shorter one there.
      {{"anna schmidt", "anna"}, "anna schmi", {{0, 4, 1}}},
      // Leftmost start before list order.
      {{"bel", "nab"}, "annabel", {{2, 5, 1}}},
      // Matches do not overlap: the search goes on after a match's end.
      {{"aba"}, "ababa", {{0, 3, 0}}},
      // The end comes from the text: the Kelvin sign is three bytes, k one.
      {{"kai"}, kelvin + "ai " + "KAI", {{0, 5, 0}, {6, 9, 0}}},
      {{kelvin + "ai"}, "kai", {{0, 3, 0}}},
      {{"strasse"}, "STRA" + long_s + "SE", {{0, 8, 0}}},
      {{"gro" + sharp_s}, "GRO" + capital_sharp_s, {{0, 6, 0}}},
      // Simple folding only: ß is not ss.
      {{"gross"}, "gro" + sharp_s, {}},
      {{"", "x"}, "axb", {{1, 2, 1}}},
      {{}, "anything", {}},
      {{"abc"}, "", {}},
  };
  for (const Case& c : cases) {
    LiteralSet set(c.literals);
    EXPECT_EQ(all_hits(set, c.text), c.want) << c.text;
    EXPECT_EQ(plain_hits(c.literals, c.text), c.want) << c.text;
  }
}

TEST(LiteralSetTest, FindsWholeWordsWithoutTryingShorterOnes) {
  struct Case {
    std::vector<std::string> literals;
    std::string text;
    std::vector<Hit> want;
  };
  const Case cases[] = {
      {{"anna"},
       "Anna, annabel xAnna 5Anna Anna5 anna_x Anna's",
       {{0, 4, 0}, {32, 36, 0}, {39, 43, 0}}},
      // A letter of another script counts as one: \u00e9 before, \u0440 after.
      {{"anna"},
       "\xc3\xa9"
       "anna anna\xd1\x80 (anna)",
       {{15, 19, 0}}},
      // The longer literal matches first and is passed over: the shorter one
      // is not tried at its start, only after its end.
      {{"anna schmidt", "anna"}, "Anna Schmidtke anna", {{15, 19, 1}}},
      {{"anna schmidt", "anna"}, "Anna Schmidt-Berg", {{0, 12, 0}}},
  };
  for (const Case& c : cases) {
    LiteralSet set(c.literals);
    std::vector<Hit> got;
    set.find_words(c.text, got);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Literals of the lengths about which the search first looks at a table
// of openings and then at one of long prefixes, sharing their first
// characters; ends and openings folded from other characters; literals at
// both ends of a text, and texts that hold none.
TEST(LiteralSetTest, FindsLiteralsOfEveryLengthNearItsFilters) {
  const std::string kelvin = "\xe2\x84\xaa", long_s = "\xc5\xbf";
  struct Case {
    std::vector<std::string> literals;
    std::string text;
    std::vector<Hit> all;
  };
  const std::vector<std::string> lengths = {"ab-1234567", "ab-123456", "ab-12345",
                                            "ab-1234",    "ab-123",    "ab-12"};
  const Case cases[] = {
      {lengths, "ab-1234567 AB-12345 ab-12 ab-1", {{0, 10, 0}, {11, 19, 2}, {20, 25, 5}}},
      {lengths, "ab-123456", {{0, 9, 1}}},
      {lengths, "xab-1234", {{1, 8, 3}}},
      {lengths, "ab-1 ab-x ab-", {}},
      {{"abcdek"}, "ABCDE" + kelvin, {{0, 8, 0}}},
      {{"abcdesk"}, "abcde" + long_s + kelvin + " abcdesk", {{0, 10, 0}, {11, 18, 0}}},
      {{"abcde" + kelvin + "x"}, "xx abcdekx", {{3, 10, 0}}},
      {{"\xc3\xbcmlaut-7"}, "\xc3\x9cMLAUT-7 und \xc3\xbcmlaut-7", {{0, 9, 0}, {14, 23, 0}}},
      {{"a1b2c3"}, "a1b2c3", {{0, 6, 0}}},
      {{"a1b2c3"}, "a1b2c3 a1b2c3", {{0, 6, 0}, {7, 13, 0}}},
      {{"abcdefgh", "abcdefxy"}, "abcdefxy abcdefgz abcdefg", {{0, 8, 1}}},
      {{"abcdef", "a1b2c3"}, "abcde abcdeg a1b2c", {}},
      // First four characters that fold to ASCII, or are not ASCII.
      {{kelvin + "elvin"}, "KELVIN kelvin", {{0, 6, 0}, {7, 13, 0}}},
      {{"kelvin"}, "x " + kelvin + "elvin", {{2, 10, 0}}},
      {{"ab\xc3\xa9"
        "d"},
       "AB\xc3\x89"
       "D abed",
       {{0, 5, 0}}},
  };
  for (const Case& c : cases) {
    const LiteralSet set(c.literals);
    EXPECT_EQ(all_hits(set, c.text), c.all) << c.text;
    EXPECT_EQ(plain_hits(c.literals, c.text), c.all) << c.text;
  }
}

// Starts are passed over by their first two folded characters when both
// are ASCII: characters that fold to ASCII (the Kelvin sign, the long s)
// and non-ASCII ones beside ASCII must still be tried, and letters and
// digits of other scripts still bound words.
TEST(LiteralSetTest, FindsBesideAndThroughCharactersFoldingToAscii) {
  const std::string kelvin = "\xe2\x84\xaa", long_s = "\xc5\xbf", e_acute = "\xc3\xa9",
                    arabic_three = "\xd9\xa3", devanagari_one = "\xe0\xa5\xa7";
  struct Case {
    std::vector<std::string> literals;
    std::string text;
    std::vector<Hit> all, words;
  };
  const Case cases[] = {
      {{"sk"},
       long_s + kelvin + " s" + kelvin + " " + long_s + "k",
       {{0, 5, 0}, {6, 10, 0}, {11, 14, 0}},
       {{0, 5, 0}, {6, 10, 0}, {11, 14, 0}}},
      {{long_s + kelvin + "x"}, "a SKX skx" + kelvin, {{2, 5, 0}, {6, 9, 0}}, {{2, 5, 0}}},
      // One-character literals, ASCII and not, at the text's end too.
      {{"k", e_acute},
       "ab " + kelvin + " " + e_acute + "k",
       {{3, 6, 0}, {7, 9, 1}, {9, 10, 0}},
       {{3, 6, 0}}},
      {{"e"}, e_acute + "e", {{2, 3, 0}}, {}},
      // A non-ASCII first or second character, the other ASCII.
      {{e_acute + "a", "a" + e_acute},
       "xa" + e_acute + "a " + e_acute + "A",
       {{1, 4, 1}, {6, 9, 0}},
       {{6, 9, 0}}},
      // Digits of other scripts are word characters on either side.
      {{"anna"},
       arabic_three + "anna anna" + devanagari_one + " anna",
       {{2, 6, 0}, {7, 11, 0}, {15, 19, 0}},
       {{15, 19, 0}}},
      // U+0080 is no ASCII character.
      {{"a\xc2\x80"}, "a\xc2\x80 a", {{0, 3, 0}}, {{0, 3, 0}}},
  };
  for (const Case& c : cases) {
    const LiteralSet set(c.literals);
    EXPECT_EQ(all_hits(set, c.text), c.all) << c.text;
    EXPECT_EQ(plain_hits(c.literals, c.text), c.all) << c.text;
    std::vector<Hit> words;
    set.find_words(c.text, words);
    EXPECT_EQ(words, c.words) << c.text;
  }
}

TEST(LiteralSetTest, StartsAtTheGivenOffset) {
  LiteralSet set({"ab"});
  EXPECT_EQ(set.find("abab", 1), (Hit{2, 4, 0}));
  EXPECT_EQ(set.find("abab", 4), std::nullopt);
}

// A set given strings keeps them: the caller's strings, and the set's own
// place, may go. The literals are longer than a string's inner buffer, so
// that a view of freed memory is caught under the address sanitizer.
TEST(LiteralSetTest, KeepsTheStringsItIsGiven) {
  const std::string tail(40, 'x');
  std::optional<LiteralSet> from_vector, from_list;
  {
    std::vector<std::string> literals{"anna" + tail, "bernd" + tail};
    from_vector.emplace(literals);
    from_list.emplace(LiteralSet{"carla" + tail, std::string("dora") + tail});
    for (std::string& literal : literals) literal.assign(literal.size(), '?');
  }
  const LiteralSet moved = std::move(*from_vector);
  from_vector.reset();
  const std::string text = "Bernd" + tail + " DORA" + tail;
  EXPECT_EQ(moved.find(text), (Hit{0, 45, 1}));
  EXPECT_EQ(from_list->find(text), (Hit{46, 90, 1}));
}

// Texts and literals over a small alphabet rich in characters whose folded
// forms differ in UTF-8 length, so that matches are frequent.
class Generator {
 public:
  std::string next(size_t max_chars) {
    static const std::vector<std::string> alphabet = {
        "a",        "A",        "k",        "K",        "\xe2\x84\xaa",
        "s",        "S",        "\xc5\xbf", "\xc3\x9f", "\xe1\xba\x9e",
        "\xcf\x83", "\xce\xa3", "\xcf\x82", "\xc3\xa9", "\xc3\x89",
        " ",        "'",        "1"};
    std::uniform_int_distribution<size_t> length(1, max_chars), pick(0, alphabet.size() - 1);
    std::string out;
    for (size_t n = length(random_); n > 0; --n) out += alphabet[pick(random_)];
    return out;
  }

 private:
  std::mt19937 random_{11};
};

TEST(LiteralSetTest, SameAsThePlainRuleOnGeneratedTexts) {
  Generator generator;
  size_t hits = 0, not_first_longest = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> literals;
    for (int k = 0; k < 1 + round % 12; ++k) literals.push_back(generator.next(4));
    LiteralSet set(literals);
    for (int t = 0; t < 30; ++t) {
      std::string text = generator.next(24);
      auto got = all_hits(set, text);
      ASSERT_EQ(got, plain_hits(literals, text)) << text;
      hits += got.size();
      for (const Hit& h : got) not_first_longest += literals[h.index].size() != h.end - h.start;
    }
  }
  EXPECT_GT(hits, 5'000u);
  EXPECT_GT(not_first_longest, 200u);  // ends really differ from the literals' lengths
}

// Longer literals made from one another (prefixes, extensions, other
// cases), searched for in texts made mostly of them: many lengths share the
// first characters, and a longer literal that matches hides the shorter
// ones at its start. Long texts make the search drop what it has passed.
TEST(LiteralSetTest, SameAsThePlainRuleForLiteralsSharingPrefixes) {
  Generator generator;
  std::mt19937 random(5);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  size_t hits = 0, hidden = 0, longer = 0, alone_hits = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> literals;
    for (int k = 0; k < 40; ++k) {
      std::string made;
      if (literals.empty() || pick(4) == 0) {
        made = generator.next(14);
      } else {
        const std::string& from = literals[pick(literals.size())];
        switch (pick(3)) {
          case 0:  // a prefix of it
            made = from.substr(0, utf8::prefix_bytes(from, 1 + pick(utf8::length(from))));
            break;
          case 1:  // longer
            made = from + generator.next(6);
            break;
          default:  // in other cases
            made = from;
            for (char& c : made) c = ascii_upper(c);
        }
      }
      literals.push_back(made);
    }
    const LiteralSet set(literals);
    for (int t = 0; t < 4; ++t) {
      std::string text;
      const size_t pieces = t == 0 ? 2000 : 40;
      for (size_t p = 0; p < pieces; ++p)
        text += pick(3) == 0 ? generator.next(3) : literals[pick(literals.size())];
      std::vector<Hit> got;
      set.find_all(text, got);
      const std::vector<Hit> want = plain_hits(literals, text);
      ASSERT_EQ(got, want) << "round " << round;
      ASSERT_EQ(all_hits(set, text), want);
      std::vector<Hit> words, want_words;
      set.find_words(text, words);
      for (const Hit& h : want)
        if (alone(text, h)) want_words.push_back(h);
      ASSERT_EQ(words, want_words);
      alone_hits += words.size();
      hits += got.size();
      for (const Hit& h : got) {
        longer += utf8::length(literals[h.index]) > 4;
        for (size_t k = 0; k < literals.size(); ++k) {
          const std::string& other = literals[k];
          if (k == h.index || other.empty() || other.size() >= h.end - h.start) continue;
          hidden += plain_hits({other}, text.substr(h.start, other.size())) ==
                    std::vector<Hit>{{0, other.size(), 0}};
        }
      }
    }
  }
  EXPECT_GT(hits, 30'000u);
  EXPECT_GT(longer, 8'000u);   // many matches are longer than a few characters
  EXPECT_GT(hidden, 20'000u);  // and hide shorter literals standing at their start
  EXPECT_GT(alone_hits, 300u);
  EXPECT_LT(alone_hits, hits / 2);
}

// A set large enough to be folded in parts at once, its literals short so
// that many fold to the same text: the first of them in the list still wins.
TEST(LiteralSetTest, SameAsThePlainRuleForALargeSet) {
  Generator generator;
  std::vector<std::string> literals;
  for (size_t k = 0; k < kParallelFold + kParallelFold / 4; ++k)
    literals.push_back(generator.next(3));
  const LiteralSet set(literals);
  for (int t = 0; t < 8; ++t) {
    const std::string text = generator.next(24);
    ASSERT_EQ(all_hits(set, text), plain_hits(literals, text)) << text;
  }
}

// The same rule as a case-insensitive alternation of escaped literals, which
// serves for small sets only.
TEST(LiteralSetTest, SameAsACaselessAlternationOnGeneratedTexts) {
  Generator generator;
  size_t hits = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> literals;
    std::string alternation;
    for (int k = 0; k < 1 + round % 8; ++k) {
      literals.push_back(generator.next(4));
      alternation += (k ? "|" : "") + Pattern::escape(literals.back());
    }
    LiteralSet set(literals);
    auto pattern = Pattern::compile("(?i)" + alternation);
    ASSERT_TRUE(pattern) << alternation;
    for (int t = 0; t < 30; ++t) {
      std::string text = generator.next(24);
      auto subject = Subject::check(text);
      ASSERT_TRUE(subject);
      auto matches = pattern->find_all(*subject);
      ASSERT_TRUE(matches);
      auto got = all_hits(set, text);
      ASSERT_EQ(got.size(), matches->size()) << text << " / " << alternation;
      for (size_t m = 0; m < got.size(); ++m) {
        ASSERT_EQ(got[m].start, (*matches)[m].start()) << text;
        ASSERT_EQ(got[m].end, (*matches)[m].end()) << text;
      }
      hits += got.size();
    }
  }
  EXPECT_GT(hits, 2'000u);
}

}  // namespace
}  // namespace kivo
