/*
 * Tests rewrite_sql, which turns comparisons, IN lists and LIKE patterns on known columns into IN
 * or NOT IN lists of the matching tokens. build_rewriter makes the rules from ColumnValues, which
 * holds (column, real value, token) triples. Each LIKE that runs a lookup takes one unit from the
 * budget `left`, which the caller keeps across calls. A LIKE that is refused becomes a no-match
 * list. The result reports the new SQL and the counts of rewritten and refused conditions. A
 * generated-text test compares the built rules with plain backtracking regexes.
 */
#include "store/rewrite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/unicode.hpp"

namespace kivo::store {
namespace {

// first_name with two spellings of one name and a second name.
ColumnValues people() {
  // "Mira" and "MIRA " have the same comparable form, so a comparison with 'mira' yields both
  // name_4 and name_9.
  ColumnValues columns;
  columns.add("first_name", "Mira", "name_4");
  columns.add("first_name", "MIRA ", "name_9");
  columns.add("first_name", "Tomas", "name_2");
  return columns;
}

// Adds a quote, numbers stored as text, a short word, a non-ASCII name and a value with a line
// break. It also adds a column "name", which first_name ends with.
ColumnValues more_people() {
  ColumnValues columns = people();
  columns.add("first_name", "O'Brien", "name_5");
  columns.add("first_name", "12", "name_12");
  columns.add("first_name", "12.0", "name_13");
  columns.add("first_name", "-7", "name_7");
  columns.add("first_name", "it", "name_8");
  columns.add("first_name", "Åsa", "name_6");
  columns.add("first_name", "line one\nTomasz", "name_3");
  columns.add("email", "mira@example.org", "email_1");
  columns.add("email", "tomas@example.org", "email_2");
  columns.add("name", "Mira Holm", "name_1");
  return columns;
}

struct Case {
  std::string in;
  std::string want;
};

// Rewrites each case with a fresh budget of 20 and checks the text.
void expect_rewrites(const ColumnValues& columns, const std::vector<Case>& cases) {
  // A new rewriter and budget for each case keep LIKE lookups from carrying over between cases.
  for (const Case& c : cases) {
    Rewriter rewriter = build_rewriter(columns);
    uint64_t left = 20;
    auto result = rewrite_sql(rewriter, c.in, left);
    ASSERT_TRUE(result) << c.in << ": " << result.error().message();
    EXPECT_EQ(result->sql, c.want) << "in: " << c.in;
  }
}

// A miss is a distinct literal, per column and comparable form, that a
// comparison or IN list holds and that matches no real value of the column.
TEST(RewriteSqlTest, CountsComparedValuesThatMatchNothing) {
  struct Row {
    std::string in;
    uint64_t misses;
  };
  // Values with the same comparable form count once: 'Quenna' and 'quenna ' make one miss, plus
  // 'Ola', which gives 2. The same literal on two columns counts twice. 12 and '12' both match
  // name_12, so only 'x', 1 and 2 miss.
  const Row rows[] = {
      {"SELECT 1 WHERE first_name = 'Mira' AND first_name IN ('tomas', ' MIRA ')", 0},
      {"SELECT 1 WHERE first_name = 'Quenna'", 1},
      {"SELECT 1 WHERE first_name <> 'Quenna' OR first_name NOT IN ('quenna ', 'Mira', 'Ola')", 2},
      {"SELECT 1 WHERE first_name = 'Quenna' AND email = 'Quenna'", 2},
      {"SELECT 1 WHERE LOWER(first_name) = 'x' AND first_name IN (1, 2, 12, '12')", 3},
      // LIKE patterns cost lookups instead; other columns and operators are
      // not rewritten at all.
      {"SELECT 1 WHERE first_name LIKE '%quenna%' AND city = 'Oslo' AND first_name > 'x'", 0},
      {"SELECT CASE WHEN first_name = 'a' THEN 1 WHEN first_name = 'b' THEN 2 "
       "WHEN first_name = 'Tomas' THEN 3 END FROM p",
       2},
  };
  for (const Row& row : rows) {
    Rewriter rewriter = build_rewriter(more_people());
    uint64_t left = 20;
    // Set to 99 first, so the test shows that rewrite_sql sets the count rather than adding to it.
    uint64_t misses = 99;
    auto result = rewrite_sql(rewriter, row.in, left, misses);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(misses, row.misses) << row.in;
  }
}

TEST(RewriteSqlTest, WorkedExample) {
  struct Row {
    std::string in;
    std::string want;
    uint64_t rewritten;
    uint64_t refused;
    uint64_t left_after;
  };
  // A comparison costs no budget (still 20), a LIKE lookup costs one (19), and the refused NOT
  // LIKE 'to%' becomes NOT IN ('__no_match__') without spending any.
  const Row rows[] = {
      {"SELECT * FROM people WHERE LOWER(first_name) = 'mira' AND city = 'Oslo'",
       "SELECT * FROM people WHERE first_name IN ('name_4', 'name_9') AND city = 'Oslo'", 1, 0, 20},
      {"SELECT * FROM people WHERE p.first_name LIKE '%oma_'",
       "SELECT * FROM people WHERE p.first_name IN ('name_2')", 1, 0, 19},
      {"SELECT * FROM people WHERE first_name NOT LIKE 'to%'",
       "SELECT * FROM people WHERE first_name NOT IN ('__no_match__')", 1, 1, 20},
  };
  for (const Row& row : rows) {
    Rewriter rewriter = build_rewriter(people());
    uint64_t left = 20;
    auto result = rewrite_sql(rewriter, row.in, left);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, (RewriteResult{row.want, row.rewritten, row.refused})) << row.in;
    EXPECT_EQ(left, row.left_after) << row.in;
  }
}

TEST(RewriteSqlTest, ColumnReferenceIsCopiedAsWritten) {
  // The reference is copied exactly, with its qualifier, case and quotes. The operator and the
  // spaces around it are replaced by a single " IN ".
  expect_rewrites(people(),
                  {
                      {"first_name = 'Mira'", "first_name IN ('name_4', 'name_9')"},
                      {"FIRST_Name = 'Mira'", "FIRST_Name IN ('name_4', 'name_9')"},
                      {"p.first_name = 'Mira'", "p.first_name IN ('name_4', 'name_9')"},
                      {"_p1.First_Name='Mira'", "_p1.First_Name IN ('name_4', 'name_9')"},
                      {"\"first_name\" = 'Mira'", "\"first_name\" IN ('name_4', 'name_9')"},
                      {"`first_name` = 'Mira'", "`first_name` IN ('name_4', 'name_9')"},
                      {"[first_name] = 'Mira'", "[first_name] IN ('name_4', 'name_9')"},
                      {"p.\"first_name\" = 'Mira'", "p.\"first_name\" IN ('name_4', 'name_9')"},
                      {"(first_name = 'Mira')", "(first_name IN ('name_4', 'name_9'))"},
                      {"first_name\n=\t'Mira'", "first_name IN ('name_4', 'name_9')"},
                  });
}

TEST(RewriteSqlTest, WrappersUpToThreeAreDropped) {
  // LOWER, UPPER and TRIM are dropped along with their parentheses, because the comparison always
  // uses the comparable form. Any other function, or a second argument, is not a wrapper.
  expect_rewrites(
      people(),
      {
          {"LOWER(TRIM(first_name)) = 'mira'", "first_name IN ('name_4', 'name_9')"},
          {"upper( p.first_name ) == 'MIRA'", "p.first_name IN ('name_4', 'name_9')"},
          {"Trim (first_name) IN ('tomas')", "first_name IN ('name_2')"},
          {"LOWER(UPPER(TRIM(first_name))) = 'mira'", "first_name IN ('name_4', 'name_9')"},
          {"lower(first_name) LIKE '%oma_'", "first_name IN ('name_2')"},
          // Four wrappers: no rule matches the whole, and a shorter match would
          // start right after "(", which is allowed, but then ")" is not an operator.
          {"LOWER(LOWER(UPPER(TRIM(first_name)))) = 'mira'",
           "LOWER(LOWER(UPPER(TRIM(first_name)))) = 'mira'"},
          {"SUBSTR(first_name) = 'mira'", "SUBSTR(first_name) = 'mira'"},
          {"LOWER(first_name, 1) = 'mira'", "LOWER(first_name, 1) = 'mira'"},
      });
}

TEST(RewriteSqlTest, ComparisonsAndLists) {
  // Tokens come sorted and without repeats. <> and != become NOT IN, and a value with no match
  // gives '__no_match__'. A number matches only a stored text written the same way: 12.0 matches
  // "12.0" but not "12", and 7 does not match "-7".
  expect_rewrites(
      more_people(),
      {
          {"first_name IN ('Mira', 'tomas', 7)", "first_name IN ('name_2', 'name_4', 'name_9')"},
          {"first_name not  in ( 'Mira' )", "first_name NOT IN ('name_4', 'name_9')"},
          {"first_name <> 'Mira'", "first_name NOT IN ('name_4', 'name_9')"},
          {"first_name != 'tomas'", "first_name NOT IN ('name_2')"},
          {"first_name = 'Nobody'", "first_name IN ('__no_match__')"},
          {"first_name != 'Nobody'", "first_name NOT IN ('__no_match__')"},
          {"first_name = 'o''brien'", "first_name IN ('name_5')"},
          {"first_name = '  mira\t'", "first_name IN ('name_4', 'name_9')"},
          {"first_name = 'ÅSA'", "first_name IN ('name_6')"},
          // Numbers compare as written.
          {"first_name = 12", "first_name IN ('name_12')"},
          {"first_name IN (12.0, -7)", "first_name IN ('name_13', 'name_7')"},
          {"first_name = '12'", "first_name IN ('name_12')"},
          // The longer key wins over a key it ends with.
          {"name = 'mira holm' AND first_name = 'Mira'",
           "name IN ('name_1') AND first_name IN ('name_4', 'name_9')"},
          {"email IN ('MIRA@example.org','x')", "email IN ('email_1')"},
      });
}

TEST(RewriteSqlTest, WhatNoRuleMatchesStaysAsWritten) {
  // No rule applies when the value is on the left, is not a plain literal, or sits after an
  // operator or column the rules do not know.
  const std::vector<std::string> unchanged = {
      "first_name = last_name",
      "first_name = ?1",
      "first_name = NULL",
      "first_name IS 'Mira'",
      "first_name < 'Mira'",
      "first_name BETWEEN 'A' AND 'N'",
      "first_name GLOB 'Mi*'",
      "first_name COLLATE NOCASE = 'Mira'",
      "'Mira' = first_name",
      "first_name = (SELECT 'Mira')",
      "first_name LIKE other",
      "first_name IN (SELECT x FROM t)",
      "first_name IN ('Mira', other)",
      "first_name = +7",
      "first_name = .5",
      "first_name = \"Mira\"",
      "city = 'Oslo'",
      // Glued to a longer name or a second qualifier.
      "xfirst_name = 'Mira'",
      "_first_name = 'Mira'",
      "2first_name = 'Mira'",
      "éfirst_name = 'Mira'",
      "t.x.first_name = 'Mira'",
      "\"t\".first_name = 'Mira'",
      // A value glued to a letter, digit, "_" or ".".
      "first_name = 'Mira'x AND 1",
      "first_name = 12.5.1",
      "first_name = 7_",
      "first_name = 'Mira'.x",
  };
  std::vector<Case> cases;
  // Each text is its own expected result.
  for (const std::string& sql : unchanged) cases.push_back({sql, sql});
  expect_rewrites(more_people(), cases);
}

TEST(RewriteSqlTest, TailAfterAComparisonIsKept) {
  expect_rewrites(more_people(),
                  {
                      {"(first_name='Mira')", "(first_name IN ('name_4', 'name_9'))"},
                      {"first_name='Mira';", "first_name IN ('name_4', 'name_9');"},
                      {"first_name='Mira'", "first_name IN ('name_4', 'name_9')"},
                      {"first_name = 'Mira'\n", "first_name IN ('name_4', 'name_9')\n"},
                      {"first_name='Mira'--x", "first_name IN ('name_4', 'name_9')--x"},
                      // Followed by a letter, the value may end at a doubled quote's first
                      // half, which the quote after it then follows as the tail.
                      {"first_name = 'it''s'x", "first_name IN ('name_8')'s'x"},
                  });
}

TEST(RewriteSqlTest, SeveralConditionsAcrossRules) {
  // Six conditions across all three kinds. Only the LIKE uses a lookup, so the budget goes from 20
  // to 19.
  std::string in =
      "SELECT * FROM p WHERE first_name IN ('tomas') OR LOWER(first_name) = 'mira' "
      "OR email LIKE '%@example.org' OR UPPER(TRIM(name)) <> 'MIRA HOLM' "
      "OR first_name = 'Åsa' OR email NOT IN ('x')";
  std::string want =
      "SELECT * FROM p WHERE first_name IN ('name_2') OR first_name IN ('name_4', 'name_9') "
      "OR email IN ('email_1', 'email_2') OR name NOT IN ('name_1') "
      "OR first_name IN ('name_6') OR email NOT IN ('__no_match__')";
  Rewriter rewriter = build_rewriter(more_people());
  uint64_t left = 20;
  auto result = rewrite_sql(rewriter, in, left);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (RewriteResult{want, 6, 0}));
  EXPECT_EQ(left, 19u);

  // More than ten replacements: markers with two-digit numbers.
  std::string many_in, many_want;
  // Even i gives a LOWER(email) IN list that matches nothing, odd i gives a match, 25 in all. No
  // LIKE, so the budget stays at 19.
  for (int i = 0; i < 25; ++i) {
    many_in += i % 2 ? "first_name = 'tomas' AND " : "LOWER(email) IN ('x') AND ";
    many_want += i % 2 ? "first_name IN ('name_2') AND " : "email IN ('__no_match__') AND ";
  }
  result = rewrite_sql(rewriter, many_in + "1", left);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->sql, many_want + "1");
  EXPECT_EQ(result->rewritten, 25u);
}

TEST(RewriteSqlTest, LikeLookupsAndRefusals) {
  Rewriter rewriter = build_rewriter(more_people());
  struct Step {
    std::string in;
    std::string want;
    uint64_t refused;
    uint64_t left_after;
  };
  // One budget across the steps.
  uint64_t left = 3;
  // 'mi%', '' and '%_%' are refused and leave the budget at 1. '%OMAS%' matches "Tomas" and "line
  // one\nTomasz" regardless of case, and spends the last unit.
  const Step steps[] = {
      {"first_name LIKE '%oma_' OR first_name LIKE '%oma_'",
       "first_name IN ('name_2') OR first_name IN ('name_2')", 0, 1},
      {"first_name LIKE 'mi%'", "first_name IN ('__no_match__')", 1, 1},
      {"first_name LIKE ''", "first_name IN ('__no_match__')", 1, 1},
      {"first_name LIKE '%_%'", "first_name IN ('__no_match__')", 1, 1},
      {"first_name NOT LIKE '%OMAS%'", "first_name NOT IN ('name_2', 'name_3')", 0, 0},
      // Budget spent: every LIKE is refused, comparisons still work.
      {"first_name LIKE '%oma_' AND first_name = 'mira'",
       "first_name IN ('__no_match__') AND first_name IN ('name_4', 'name_9')", 1, 0},
  };
  for (const Step& step : steps) {
    auto result = rewrite_sql(rewriter, step.in, left);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->sql, step.want) << step.in;
    EXPECT_EQ(result->refused, step.refused) << step.in;
    EXPECT_EQ(left, step.left_after) << step.in;
  }
}

TEST(RewriteSqlTest, LikeMatchesRealValuesAsStored) {
  // LIKE matches the stored value as written, with no trimming: 'mir_' finds "Mira", but "MIRA "
  // needs a fifth character.
  expect_rewrites(more_people(), {
                                     // "_" is one character, "%" runs over the line break.
                                     {"first_name LIKE 'mir_'", "first_name IN ('name_4')"},
                                     {"first_name LIKE 'mir__'", "first_name IN ('name_9')"},
                                     {"first_name LIKE 'line%tomas_'", "first_name IN ('name_3')"},
                                     {"first_name LIKE 'ÅSA'", "first_name IN ('name_6')"},
                                     {"first_name LIKE 'o''bri%'", "first_name IN ('name_5')"},
                                     // The pattern is a string literal only.
                                     {"first_name LIKE 123", "first_name LIKE 123"},
                                     // ESCAPE is not part of the condition and stays behind it.
                                     {"first_name LIKE '%oma\\_' ESCAPE '\\'",
                                      "first_name IN ('__no_match__') ESCAPE '\\'"},
                                 });
}

TEST(RewriteSqlTest, OperatorWordsInAnyCase) {
  // The Kelvin sign is a case variant of K; the dotless i is none of I.
  expect_rewrites(people(),
                  {
                      {"first_name not li\u212Ae '%oma_'", "first_name NOT IN ('name_2')"},
                      {"first_name Not\u00A0In ('mira')", "first_name NOT IN ('name_4', 'name_9')"},
                      {"first_name \u0131n ('mira')", "first_name \u0131n ('mira')"},
                  });
}

TEST(RewriteSqlTest, EmptyMapLeavesEverythingAlone) {
  // With no rules, the text comes back unchanged and without error, even with the \xFF byte that
  // makes a rule-bearing rewriter fail with "invalid UTF-8".
  Rewriter rewriter = build_rewriter(ColumnValues());
  EXPECT_TRUE(rewriter.rules.empty());
  uint64_t left = 0;
  std::string in =
      "first_name = 'Mira' AND x LIKE '%abc%' \x01"
      "0\x01 \xFF";
  auto result = rewrite_sql(rewriter, in, left);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (RewriteResult{in, 0, 0}));
  EXPECT_EQ(left, 0u);
}

TEST(RewriteSqlTest, MarkerLikeTextInTheQueryIsLeftAlone) {
  // c0 holds every control character from 0x01 to 0x1F.
  std::string c0;
  for (char c = 1; c < 0x20; ++c) c0 += c;
  expect_rewrites(
      more_people(),
      {
          {"SELECT '\x01"
           "0\x01' AS a",
           "SELECT '\x01"
           "0\x01' AS a"},
          {"SELECT '\x01"
           "0\x01', \x01"
           "7\x01 WHERE first_name = 'tomas' -- \x01"
           "1\x01",
           "SELECT '\x01"
           "0\x01', \x01"
           "7\x01 WHERE first_name IN ('name_2') -- \x01"
           "1\x01"},
          {"\x01"
           "0\x01"
           "first_name = 'tomas'\x01"
           "0\x01",
           "\x01"
           "0\x01"
           "first_name IN ('name_2')\x01"
           "0\x01"},
          {"\x01"
           "\x01"
           "0\x01"
           "99999999999999999999999\x01",
           "\x01"
           "\x01"
           "0\x01"
           "99999999999999999999999\x01"},
          // Every control character that could serve as a marker is taken.
          {"/*" + c0 + "\xEF\xB7\x90*/ first_name = 'tomas' AND email LIKE '%@example.org'",
           "/*" + c0 +
               "\xEF\xB7\x90*/ first_name IN ('name_2') AND email IN ('email_1', 'email_2')"},
      });

  // A key holding the usual marker character.
  ColumnValues odd = people();
  // A column key holding \x01: the quoted reference must still be found, and its text must not be
  // mistaken for a marker.
  odd.add(
      "a\x01"
      "b",
      "v", "t_1");
  expect_rewrites(odd, {
                           {"\"a\x01"
                            "b\" = 'v' AND first_name = 'tomas'",
                            "\"a\x01"
                            "b\" IN ('t_1') AND first_name IN ('name_2')"},
                       });
}

TEST(RewriteSqlTest, EngineLimitIsAnError) {
  // A rule that backtracks without end on this text stands for any search
  // that runs into a limit of the pattern engine.
  Rewriter rewriter = build_rewriter(people());
  // rules is a list of (kind, pattern) pairs, so a rule can be added after the twelve built ones.
  rewriter.rules.emplace_back(RewriteKind::Compare, Pattern::fixed("(?:a+)+b"));
  uint64_t left = 20;
  // The LIKE that could be rewritten comes first, so this checks that the whole call fails rather
  // than returning part of a rewrite.
  auto result = rewrite_sql(
      rewriter, "first_name LIKE '%oma_' AND x = '" + std::string(40, 'a') + "' b", left);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the query is too complex to rewrite its values");
}

TEST(RewriteSqlTest, TextsThatCannotBeRewrittenAreErrors) {
  Rewriter rewriter = build_rewriter(people());
  uint64_t left = 20;
  auto result = rewrite_sql(rewriter, "first_name = 'Mira\xFF'", left);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid UTF-8");

  // Every character that could mark a replacement.
  std::string all = "first_name = 'Mira' -- ";
  // Puts into the comment every character of the ranges that the code treats as possible markers.
  // With all of them present, none is free.
  for (char32_t c = 0x01; c <= 0x1F; ++c) all += static_cast<char>(c);
  for (auto [first, last] : {std::pair<char32_t, char32_t>{0xFDD0, 0xFDEF},
                             {0xE000, 0xF8FF},
                             {0xF0000, 0xFFFFD},
                             {0x100000, 0x10FFFD}}) {
    for (char32_t c = first; c <= last; ++c) utf8::append(all, c);
  }
  result = rewrite_sql(rewriter, all, left);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "the query holds too many distinct control and private-use characters");
  // U+10FFFD takes four bytes in UTF-8. Dropping them leaves one marker character free, and the
  // rewrite then succeeds.
  all.resize(all.size() - 4);  // frees U+10FFFD
  result = rewrite_sql(rewriter, all, left);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->sql.starts_with("first_name IN ('name_4', 'name_9') -- "));
  // No LIKE ran, so the budget is untouched.
  EXPECT_EQ(left, 20u);
}

TEST(RewriteSqlTest, TokensWrittenAsQuotedLiterals) {
  ColumnValues columns;
  // A token that holds a quote is written out with the quote doubled.
  columns.add("c", "x", "it's");
  expect_rewrites(columns, {{"c = 'x'", "c IN ('it''s')"}});
}

TEST(RewriteSqlTest, LongLiteralsAndLists) {
  Rewriter rewriter = build_rewriter(more_people());
  uint64_t left = 20;

  // A 1 MB literal, compared, listed and used as a LIKE pattern.
  std::string big(1 << 20, 'x');
  // Only the third condition is a LIKE, so the three calls together bring the budget from 20 to
  // 19.
  for (const std::string& condition :
       {"first_name = '" + big + "'", "first_name IN ('" + big + "', 'tomas')",
        "first_name LIKE '%" + big + "%'"}) {
    auto result = rewrite_sql(rewriter, "SELECT 1 WHERE " + condition, left);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->rewritten, 1u);
  }
  EXPECT_EQ(left, 19u);

  // A long literal with doubled quotes inside runs of text.
  std::string quoted;
  // 50000 doubled quotes in one literal that matches nothing, so only 'tomas' becomes a token.
  for (int i = 0; i < 50'000; ++i) quoted += "abc''def ";
  auto result = rewrite_sql(rewriter, "first_name IN ('" + quoted + "', 'tomas')", left);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->sql, "first_name IN ('name_2')");

  // 100,000 items.
  std::string items;
  // Each "person i" misses. Of the numbers, only 12 matches a stored text ("12"); 'Mira' adds
  // name_4 and name_9.
  for (int i = 0; i < 100'000; ++i)
    items += "'person " + std::to_string(i) + "', " + std::to_string(i) + ", ";
  result = rewrite_sql(
      rewriter, "SELECT * FROM t WHERE first_name NOT IN (" + items + "'Mira') LIMIT 5", left);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->sql,
            "SELECT * FROM t WHERE first_name NOT IN ('name_12', 'name_4', 'name_9') LIMIT 5");
}

TEST(RewriteSqlTest, DoubledQuotesDecideWhereAValueEnds) {
  expect_rewrites(more_people(),
                  {
                      // Followed by a letter, a comparison's value ends at its last doubled quote.
                      {"first_name = 'a''it''s'x", "first_name IN ('__no_match__')'s'x"},
                      {"first_name = 'it'' '", "first_name IN ('__no_match__')"},
                      // Unterminated: the value and a LIKE pattern end there too.
                      {"first_name = 'it''s", "first_name IN ('name_8')'s"},
                      {"first_name LIKE 'o''bri%", "first_name IN ('__no_match__')'bri%"},
                      {"first_name LIKE 'o''bri%''x", "first_name IN ('name_5')'x"},
                      {"first_name LIKE 'o''bri", "first_name IN ('__no_match__')'bri"},
                      // Without a doubled quote nothing matches.
                      {"first_name = 'its", "first_name = 'its"},
                      {"first_name LIKE '%its", "first_name LIKE '%its"},
                      // A list item is only ever the whole literal.
                      {"first_name IN ('it''s'x)", "first_name IN ('it''s'x)"},
                      {"first_name IN ('it'')", "first_name IN ('it'')"},
                  });
}

TEST(RewriteSqlTest, ManyDoubledQuotesInOneLiteral) {
  Rewriter rewriter = build_rewriter(more_people());
  uint64_t left = 20;
  std::string pairs;
  // A literal with 200000 doubled quotes checks that rewriting finishes on it and where each value
  // ends.
  for (int i = 0; i < 200'000; ++i) pairs += "a''";
  const Case cases[] = {
      {"first_name = '" + pairs + "b' AND 1", "first_name IN ('__no_match__') AND 1"},
      {"first_name = '" + pairs + "b'x", "first_name IN ('__no_match__')'b'x"},
      {"first_name IN ('" + pairs + "', 'Tomas')", "first_name IN ('name_2')"},
      {"first_name LIKE '%" + pairs + "%'", "first_name IN ('__no_match__')"},
      {"first_name LIKE '%" + pairs + "%", "first_name IN ('__no_match__')'%"},
  };
  for (const Case& c : cases) {
    auto result = rewrite_sql(rewriter, c.in, left);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->sql, c.want);
  }
}

// The rules in their plain form, every repetition free to backtrack: what
// build_rewriter's rules must match exactly, on texts small enough for it.
Rewriter plain_rewriter(const ColumnValues& columns) {
  // A quoted literal is a run of non-quote characters or doubled quotes. Because it may backtrack,
  // it can end at the first half of a doubled quote.
  const std::string string_literal = R"('(?:[^']|'')*')";
  // A value is a string literal or a decimal number with an optional minus sign. +7 and .5 do not
  // fit.
  const std::string value = "(?:" + string_literal + R"(|-?\d+(?:\.\d+)?))";
  std::vector<std::string> keys = columns.keys();
  // Sorting by length with longer keys first puts "first_name" before "name" in the alternation,
  // so the longer key is tried first. A stable sort keeps the order of keys with equal length.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string alternation;
  for (const std::string& key : keys)
    alternation += (alternation.empty() ? "" : "|") + Pattern::escape(key);
  // The first field gets the pattern for one literal or number. The rules are filled in below, and
  // the columns supply the tokens.
  Rewriter plain{Pattern::fixed(string_literal + R"(|-?\d+(?:\.\d+)?)"), {}, columns};
  // From three wrappers down to none, each count giving Compare, InList and Like rules, in the
  // order BuildRewriterTest expects from build_rewriter.
  for (int n = 3; n >= 0; --n) {
    std::string column = "(?i)";
    for (int i = 0; i < n; ++i) column += R"((?:(?:LOWER|UPPER|TRIM)\s*\(\s*))";
    // ref is an optional single qualifier, an optional opening quote, the column key and an
    // optional closing quote. (?i) makes both the key and the operator words match in any case.
    column +=
        R"((?P<ref>(?:[A-Za-z_][A-Za-z0-9_]*\.)?["`\[]?(?P<col>)" + alternation + R"()["`\]]?))";
    for (int i = 0; i < n; ++i) column += R"((?:\s*\)))";
    // tail must be one character that is not a word character or ".", or the end of the text, so a
    // value glued to more text does not match.
    plain.rules.emplace_back(RewriteKind::Compare,
                             Pattern::fixed(column + R"(\s*(?P<op>==|!=|<>|=)\s*(?P<v>)" + value +
                                            R"()(?P<tail>[^\w.]|$))"));
    plain.rules.emplace_back(RewriteKind::InList,
                             Pattern::fixed(column + R"(\s+(?P<op>NOT\s+IN|IN)\s*\(\s*(?P<vals>)" +
                                            value + R"((?:\s*,\s*)" + value + R"()*)\s*\))"));
    // A LIKE pattern may only be a string literal; numbers and other expressions are not accepted.
    plain.rules.emplace_back(
        RewriteKind::Like,
        Pattern::fixed(column + R"(\s+(?P<op>NOT\s+LIKE|LIKE)\s+(?P<v>)" + string_literal + ")"));
  }
  return plain;
}

// Texts made of conditions whose parts are each right, slightly wrong or
// missing, joined by fragments of SQL and noise.
class SqlGenerator {
 public:
  // Builds one to three parts. Each part starts with a noise piece and is a condition or a run of
  // loose fragments, with equal odds.
  std::string next() {
    std::string sql;
    for (int n = pick(1, 3); n > 0; --n) {
      sql += choose({"", " ", "x", "1", ".", "(", "\xC3\xA9", "\x01", "'", "a''", " OR ", "\n"});
      sql += coin() ? condition() : soup();
    }
    return sql;
  }

 private:
  std::string condition() {
    std::string out;
    int wrappers = pick(0, 4);
    // "lower(x, " looks like a wrapper but has a second argument, so no rule may drop it.
    for (int i = 0; i < wrappers; ++i) out += choose({"LOWER(", "upper( ", "TRIM (", "lower(x, "});
    out += choose({"", "", "p.", "9a.", "t.x.", "\"t\".", "_1.", "a"});
    out += choose({"", "", "\"", "`", "["});
    out += choose({"first_name", "FIRST_NAME", "name", "e.mail", "2nd", "email", "city",
                   "fir\xC5\xBFt_name"});
    out += choose({"", "", "\"", "`", "]"});
    // Half the time the closers balance the wrappers, otherwise there are 0 to 4 of them.
    int closers = coin() ? wrappers : pick(0, 4);
    for (int i = 0; i < closers; ++i) out += choose({")", " )"});
    out += choose({" = ", "==", " != ", "<>", " IN ", " not  in", " LIKE ", " NOT LIKE ", " IS ",
                   "<", "\tin"});
    out += choose({"'Mira'", "'it''s'", "'it''s", "'o''bri%'", "('Mira', 'tomas', 7)",
                   "( 'x' , 12.0 )", "('a'')", "12", "-7", "1.5.2", "'%oma_'", "'to%'", "''",
                   "'a''b''c'x", "x", "'%it''s", "('it''s'",
                   "'\x01"
                   "0\x01'"});
    out += choose({"", " ", "x", ".", ")", "'", "''s'", ",", " AND first_name='tomas'", "\x01",
                   "0\x01", "_"});
    return out;
  }

  std::string soup() {
    // Loose pieces of names, quotes, operators and marker bytes, joined at random to test where
    // matches start and end.
    static const std::vector<std::string> pieces = {
        "first_name", "name", "e.mail", "x",  "1",    "a",    "_", ".",    " ",       "'",
        "''",         "=",    "<>",     "IN", "NOT",  "LIKE", "(", ")",    ",",       "LOWER(",
        "\"",         "[",    "]",      "%",  "Mira", "it",   "s", "\x01", "\xC3\xA9"};
    std::string out;
    for (int n = pick(1, 10); n > 0; --n) out += choose(pieces);
    return out;
  }

  // Both bounds are included.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool coin() { return pick(0, 1) == 1; }
  std::string choose(const std::vector<std::string>& options) {
    return options[static_cast<size_t>(pick(0, static_cast<int>(options.size()) - 1))];
  }

  // A fixed seed, so every run tests the same texts.
  std::mt19937 random_{20240611};
};

TEST(RewriteSqlTest, SameAsThePlainRulesOnGeneratedTexts) {
  ColumnValues columns = more_people();
  // A key with a dot and a key starting with a digit, both of which the generator writes as column
  // names.
  columns.add("e.mail", "it's", "email_9");
  columns.add("2nd", "b", "n_1");
  Rewriter rewriter = build_rewriter(columns);
  Rewriter plain = plain_rewriter(columns);
  SqlGenerator generator;
  uint64_t rewritten = 0;
  for (int i = 0; i < 20'000; ++i) {
    std::string sql = generator.next();
    // The budget cycles from 0 to 4, so LIKEs are both refused and looked up. Both rewriters must
    // also leave the same budget.
    uint64_t left = i % 5, plain_left = i % 5;
    auto got = rewrite_sql(rewriter, sql, left);
    auto want = rewrite_sql(plain, sql, plain_left);
    ASSERT_TRUE(got && want) << sql;
    ASSERT_EQ(*got, *want) << sql;
    ASSERT_EQ(left, plain_left) << sql;
    rewritten += got->rewritten;
  }
  // 20000 texts must contain more than 2000 rewritten conditions in total.
  EXPECT_GT(rewritten, 2'000u);  // the texts do exercise the rules
}

TEST(ComparableIndexTest, YieldsTokensOfWantedValuesInListOrder) {
  // Tokens come from the pairs whose comparable form is in the wanted set, in list order, with
  // repeats kept: " Mira", "MIRA\n" and "mira" all become "mira".
  const std::vector<ValueToken> pairs = {
      {" Mira", "name_4"}, {"Tomas", "name_2"}, {"MIRA\n", "name_9"}, {"mira", "name_4"}};
  const WantedTexts wanted = {"mira"};
  const ColumnPairs list(pairs);
  const ComparableIndex index(list);
  EXPECT_EQ(index.tokens(wanted), (std::vector<std::string_view>{"name_4", "name_9", "name_4"}));
  EXPECT_EQ(index.tokens({"tomas", "nobody"}), (std::vector<std::string_view>{"name_2"}));
  EXPECT_TRUE(index.tokens({}).empty());
}

TEST(BuildRewriterTest, TwelveRulesThreeWrappersFirst) {
  Rewriter rewriter = build_rewriter(people());
  // Four wrapper counts (three down to none) times three kinds give twelve rules. The check below
  // covers only the repeating order of the kinds.
  ASSERT_EQ(rewriter.rules.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    const RewriteKind want[] = {RewriteKind::Compare, RewriteKind::InList, RewriteKind::Like};
    EXPECT_EQ(rewriter.rules[i].first, want[i % 3]);
  }
}

}  // namespace
}  // namespace kivo::store
