/*
 * Tests find_dates, which returns byte ranges of dates in a text: numeric dates, and day and
 * month-word phrases drawn from a MonthWords set, with a following year left outside the range.
 * The helpers share one DocPatterns built once, turn the returned ranges into substrings, and
 * record any build or search error as a test failure. Later tests check that a word set too large
 * for one compiled pattern still builds, and that looking words up and using the pattern give
 * identical ranges on random texts.
 */
#include "detect/dates.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kivo::detect {
namespace {

using Strings = std::vector<std::string>;

// Built on first use and shared by every test, since build_doc_patterns takes no word set.
const DocPatterns& patterns() {
  static const DocPatterns p = build_doc_patterns();
  return p;
}

// A failed build is recorded as a test failure; the callers here pass word sets they expect to
// build.
MonthWords month_words(const Strings& words) {
  auto built = MonthWords::build(words);
  EXPECT_TRUE(built);
  return std::move(*built);
}

// Each found pair is a start and an end byte offset with the end exclusive, so the substring
// length is end minus start.
Strings dates_in(std::string_view text, const MonthWords& words) {
  auto found = find_dates(patterns(), text, words);
  EXPECT_TRUE(found) << found.error().message();
  Strings out;
  for (auto [start, end] : *found) out.emplace_back(text.substr(start, end - start));
  return out;
}

TEST(FindDatesTest, NumericDatesAndMonthWords) {
  const MonthWords words = month_words({"march", "mars", "marzo", "mar"});
  struct Case {
    std::string text;
    Strings want;
  };
  const Case cases[] = {
      {"12.03.2021", {"12.03.2021"}},
      {"on 1/2/21 or 2021-03-12", {"1/2/21", "2021-03-12"}},
      {"12.3", {}},
      {"15 March", {"15 March"}},
      {"March 2021", {"March"}},
      {"15 march 2021", {"15 march"}},
      {"3 de marzo de 2021", {"3 de marzo de"}},
      {"3 de marzo de 20٢١", {"3 de marzo de 20٢١"}},  // no ASCII digit at the end: all of it
      {"3 de marzo de ٢٠٢١", {"3 de marzo"}},          // a year begins with ASCII 19 or 20
      {"3 de marzo de 2121", {"3 de marzo"}},
      {"Mar-21", {"Mar"}},
      {"Mar-2021", {"Mar"}},
      {"Mar-٢١", {"Mar-٢١"}},
      {"Marsh", {}},
      {"march2021 and 2march", {}},
      {"12.03.2021 and 15 March", {"12.03.2021", "15 March"}},
      {"MARZO", {"MARZO"}},
      {"3 mar marzo", {"3 mar marzo"}},
      {"123 March", {"March"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dates_in(c.text, words), c.want);
  }
}

TEST(FindDatesTest, EmptyWordSetGivesNumericDatesOnly) {
  const MonthWords none = month_words({});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(dates_in("15 March 12.03.2021", none), Strings{"12.03.2021"});
}

TEST(FindDatesTest, WordsThatAreNotWordCharactersGoThroughThePattern) {
  const MonthWords words = month_words({"mid-march", "mar"});
  EXPECT_EQ(dates_in("1 Mid-March and 2 mar", words), (Strings{"1 Mid-March", "2 mar"}));
}

TEST(FindDatesTest, ManyThousandWordsStillBuild) {
  Strings words;
  for (int i = 0; i < 20'000; ++i) {
    std::string w;
    // Writes i in base 26, lowest digit first, then pads with 'a' to at least four letters: 27
    // gives "b", then "bb", then "bbaa".
    for (int n = i; n > 0 || w.size() < 4; n /= 26) w += static_cast<char>('a' + n % 26);
    words.push_back(w);
  }
  // Twenty thousand words are too many for one compiled pattern, yet MonthWords still builds and
  // finds a word among them, leaving the year out.
  ASSERT_FALSE(Pattern::compile(month_word_pattern(words)));  // the single pattern is refused
  const MonthWords many = month_words(words);
  EXPECT_EQ(dates_in("on 4 " + words[12'345] + " 2021", many), Strings{"4 " + words[12'345]});
}

// Looking up each run of word characters gives what the single pattern
// gives, on texts with days, short words, years and tricky case pairs.
TEST(FindDatesTest, SameAsThePatternOnGeneratedTexts) {
  const Strings words = {"march", "mars", "marzo", "mar", "ſept", "kal", "μαρς", "de"};
  const MonthWords looked_up = month_words(words);
  Strings with_pattern = words;
  with_pattern.push_back("~~");  // not word characters: the pattern is used; no text holds it
  const MonthWords patterned = month_words(with_pattern);
  // The pieces mix ASCII and other digits, years inside and outside 19xx and 20xx, separators, and
  // case pairs such as the Kelvin sign with "kal" and the long s with "sept".
  const Strings pieces = {
      "3",        "15",  "123",  "٣",    "march", "MARZO", "Mar",       "mars", "marsh", "de",
      "del",      "d",   "é",    "2021", "1999",  "2100",  "20٢١",      "-21",  "-2021", " ",
      "  ",       "\t",  "\n",   ",",    "-",     ".",     "march2021", "SEPT", "sept",  "ſept",
      "\u212AAL", "kal", "ΜΑΡΣ", "μαρσ", "İ",     "_",     "x"};
  // A fixed seed gives every run the same 30,000 texts, each joined from 1 to 12 random pieces.
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), count(1, 12);
  size_t dates = 0, years_left_out = 0;
  for (int i = 0; i < 30'000; ++i) {
    std::string text;
    for (size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
    auto got = find_dates(patterns(), text, looked_up);
    auto want = find_dates(patterns(), text, patterned);
    ASSERT_TRUE(got && want) << text;
    ASSERT_EQ(*got, *want) << text;
    for (auto [start, end] : *got) {
      ++dates;
      // Counts dates directly followed by a space and a year start, which shows the range stops
      // before the year.
      years_left_out += text.substr(end, 3) == " 20" || text.substr(end, 3) == " 19";
    }
  }
  // These floors ensure the random texts do produce dates and years beside them, so the equality
  // checks above test something.
  EXPECT_GT(dates, 3'000u);
  EXPECT_GT(years_left_out, 20u);
}

}  // namespace
}  // namespace kivo::detect
