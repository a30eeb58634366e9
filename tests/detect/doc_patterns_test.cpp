/*
 * Tests labeled value occurrences and the compiled document patterns. find_labeled_occurrences
 * takes a text and a value and returns the byte ranges where the value follows a colon label,
 * possibly through emphasis marks or table bars, and stands alone. all_matches runs one pattern
 * over a checked Subject and collects the matched substrings.
 */
#include "detect/doc_patterns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::detect {
namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

TEST(LabeledOccurrencesTest, ValueRightAfterALabel) {
  struct Case {
    std::string text;
    std::string value;
    Ranges want;
  };
  // Ranges are byte offsets with exclusive ends: in "Nr:\r\n123" the value begins after five
  // bytes, giving 5 to 8. A value that touches a letter, a digit or a leading sign is not taken.
  const Case cases[] = {
      {"Nr:123", "123", {{3, 6}}},
      {"Nr: 123", "123", {{4, 7}}},
      {"Nr:\r\n123", "123", {{5, 8}}},
      {"**Nr:** 123", "123", {{8, 11}}},
      {"Nr: _123_", "123", {{5, 8}}},
      {"| Nr: | 123 |", "123", {{8, 11}}},
      {"| Nr | 123 |", "123", {}},
      {"123 is it", "123", {}},
      {"  \n123", "123", {}},
      {"Nr: a123", "123", {}},
      {"Nr: 4123", "123", {}},
      {"Nr: .123", "123", {}},
      {"Nr: -123", "123", {}},
      {"Nr：123", "123", {}},  // a full-width colon is no colon
      {"Nr: 1234", "123", {}},
      {"Nr: 123a", "123", {}},
      {"Nr: 123é", "123", {}},
      {"Nr: 123²", "123", {}},
      {"Nr: 123 x", "123", {{4, 7}}},
      {"Nr: 123.", "123", {{4, 7}}},
      {"Nr: 123-4", "123", {{4, 7}}},
      {"(Nr: 123)", "123", {{5, 8}}},
      {"Nr: **123**", "123", {{6, 9}}},
      {"Nr: 123; Alt: 123", "123", {{4, 7}, {14, 17}}},
      {"Nr: 123, again 123", "123", {{4, 7}}},
      {"Nr: 12121", "121", {}},  // occurrences do not overlap: 121 then 21
      {"Nr: AB-12", "ab-12", {}},
      {"Nr: 123", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_labeled_occurrences(c.text, c.value), c.want);
  }
}

std::vector<std::string> all_matches(const Pattern& p, std::string_view text) {
  auto subject = Subject::check(text);
  auto found = p.find_all(*subject);
  EXPECT_TRUE(found);
  std::vector<std::string> out;
  for (const Match& m : *found) out.emplace_back(m.text(text));
  return out;
}

// Per these expectations, a numeric date needs three parts, a word year takes only years beginning
// 19 or 20, and long_word and word need four and three letters.
TEST(DocPatternsTest, DatesAndWordsBeforeYears) {
  const DocPatterns p = build_doc_patterns();
  using S = std::vector<std::string>;
  EXPECT_EQ(all_matches(p.numeric_date, "on 12.3/21, 2021-3-12 or 12.3"),
            (S{"12.3/21", "2021-3-12"}));
  EXPECT_EQ(all_matches(p.word_year, "MARCH 2021, marzo de 1999, march 2100"),
            (S{"MARCH 2021", "marzo de 1999"}));
  EXPECT_EQ(all_matches(p.word_year, "Juni 1899"), S{});
  EXPECT_EQ(all_matches(p.long_word, "ab abc Abcd"), S{"Abcd"});
  EXPECT_EQ(all_matches(p.word, "ab abc Abcd"), (S{"abc", "Abcd"}));
}

}  // namespace
}  // namespace kivo::detect
