#include "store/like.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kivo::store {
namespace {

TEST(LikePatternTest, MatchesWholeValues) {
  struct Case {
    std::string pattern;
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {"%oma_", "Tomas", true},
      {"%oma_", "Toma", false},    // "_" needs a character
      {"%oma_", "Tomass", false},  // the whole value must match
      {"to%", "Tomas", true},
      {"to%", "atomas", false},
      {"%", "", true},
      {"%%", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"_", "", false},
      {"_", "é", true},  // one code point, two bytes
      {"__", "é", false},
      {"_", "\xF0\x9F\x98\x80", true},  // one code point, four bytes
      {"a%b", "a\nline\r\nb", true},    // "%" crosses line breaks
      {"a_b", "a\nb", true},            // so does "_"
      {"mira", "MIRA", true},
      {"åsa", "ÅSA", true},
      {"straße", "STRASSE", false},     // simple folding: ß is not ss
      {"kelvin", "\u212Aelvin", true},  // Kelvin sign folds to k
      {"σοφια", "ΣΟΦΙΑ", true},
      {"%ς", "ΛΟΓΟΣ", true},  // final sigma folds with Σ
      {"i", "İ", false},      // dotted capital I has no simple fold
      {"a.c", "abc", false},  // no character but % and _ is special
      {"a*c", "abc", false},
      {"%a%b%", "xxaxxbxx", true},
      {"%a%b", "xxaxxbxxa", false},
      {"%ab%ab", "abxabyab", true},
      {"%aab", "aaab", true},  // needs the backtrack to the last %
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LikePattern(c.pattern).matches(c.value), c.want)
        << "'" << c.pattern << "' against '" << c.value << "'";
  }
}

TEST(LikePatternTest, PathologicalPatternFinishes) {
  // Exponential for a backtracking engine; quadratic at worst here.
  const std::string value(200'000, 'a');
  EXPECT_FALSE(LikePattern("%a%a%a%a%a%a%a%b").matches(value));
  EXPECT_TRUE(LikePattern("%a%a%a%a%a%a%a%").matches(value));
  EXPECT_FALSE(LikePattern(std::string(50, '_') + "%b").matches(value));
}

TEST(LikePatternTest, IllFormedValueBytesCountAsOneCharacter) {
  EXPECT_TRUE(
      LikePattern("a_b").matches("a\xFF"
                                 "b"));
  EXPECT_FALSE(
      LikePattern("ab").matches("a\xFF"
                                "b"));
}

}  // namespace
}  // namespace kivo::store
