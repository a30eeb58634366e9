/*
 * Checks that a token made by make_token from any prefix token_prefix gives is recognised by
 * is_token, ends_like_token and token_pattern, and that these tell tokens from other texts. The
 * first test builds tokens over several prefixes and numbers and finds each twice in one text. The
 * others check recognition case by case, and that the pattern matches whole words only.
 */
#include "store/token_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::store {
namespace {

// What the build writes is what the readers take for a token: every prefix
// that token_prefix gives, or a kind word, with any number.
TEST(TokenText, WhatIsMadeIsReadAsAWholeToken) {
  // Fixed prefixes, then prefixes derived from column names with spaces, punctuation, leading
  // digits and non-ASCII letters.
  std::vector<std::string> prefixes = {"email", "from_name", "street_address", "id"};
  for (const char* column : {"Customer Name", "E-Mail Address", "__ID__", "2019", "phone2",
                             "Straße", "名前", "1st name"}) {
    prefixes.push_back(token_prefix(column));
  }
  for (const std::string& prefix : prefixes) {
    // UINT64_MAX checks that token_size still equals the built length at the widest number.
    for (uint64_t n : {uint64_t{1}, uint64_t{10}, uint64_t{907}, UINT64_MAX}) {
      const std::string token = make_token(prefix, n);
      EXPECT_EQ(token, prefix + "_" + std::to_string(n));
      EXPECT_EQ(token_size(prefix, n), token.size());
      EXPECT_TRUE(is_token(token)) << token;
      EXPECT_TRUE(ends_like_token(token)) << token;
      // Two copies joined by ", " make the pattern end the first match at its last digit; that
      // match starts at 1, past the parenthesis.
      const std::string text = "(" + token + ", " + token + ")";
      auto matches = token_pattern().find_all(*Subject::check(text));
      ASSERT_TRUE(matches);
      ASSERT_EQ(matches->size(), 2u) << text;
      EXPECT_EQ((*matches)[0].start(), 1u);
      EXPECT_EQ((*matches)[0].end(), 1 + token.size());
    }
  }
}

TEST(TokenText, TellsTokensFromOtherTexts) {
  struct Case {
    std::string text;
    bool token, ends_like;
  };
  // is_token refuses leading zeros and upper-case, non-ASCII or digit-led prefixes, while
  // ends_like_token only needs some text, an underscore, then digits to the end.
  const Case cases[] = {
      {"name_3", true, true},
      {"customer_name_17", true, true},
      {"id_2019_4", true, true},
      {"X_1", false, true},  // the similarity search still takes it for a token
      {"Smith_12", false, true},
      {"name_03", false, true},
      {"name_0", false, true},
      {"_12", false, false},
      {"anna_1x", false, false},
      {"name_", false, false},
      {"name3", false, false},
      {"1name_3", false, true},
      {"name-x_3", false, true},
      {"näme_3", false, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_token(c.text), c.token) << c.text;
    EXPECT_EQ(ends_like_token(c.text), c.ends_like) << c.text;
  }
}

TEST(TokenText, FindsTokensOnlyAsWholeWords) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // A match needs a boundary on both sides, also against non-ASCII letters and digits, yet "@"
  // after a token counts as one.
  const Case cases[] = {
      {"Dear name_3, see email_12.", {"name_3", "email_12"}},
      {"name_3_4", {"name_3_4"}},
      {"ABCnumber_1 name_3x 4name_3", {}},
      {"name_03 name_3٣ NAME_3", {}},
      {"über name_3ü", {}},
      {"name_1@example.org", {"name_1"}},
  };
  for (const Case& c : cases) {
    auto matches = token_pattern().find_all(*Subject::check(c.text));
    ASSERT_TRUE(matches);
    std::vector<std::string> found;
    for (const Match& m : *matches) found.push_back(c.text.substr(m.start(), m.end() - m.start()));
    EXPECT_EQ(found, c.want) << c.text;
  }
}

}  // namespace
}  // namespace kivo::store
