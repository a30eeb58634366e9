/*
 * Checks classify_values, which labels a column's values with a kind (secret, email, url, iban,
 * card, account, phone, name) and a score, or with no kind. It also checks digits_only. Case
 * tables feed in whole columns and compare the returned optional. The score is the share of values
 * of the winning kind, rounded to three places, and columns made mostly of dates or times get no
 * kind.
 */
#include "detect/classify.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "detect/secrets.hpp"

namespace kivo::detect {

// gtest finds this printer by argument-dependent lookup, so it must sit in Classification's
// namespace; failures then show the kind and score.
void PrintTo(const Classification& c, std::ostream* os) {
  *os << "{" << c.kind << ", " << c.score << "}";
}

namespace {

using Values = std::vector<std::string>;

Values repeat(size_t n, const std::string& value) {
  return Values(n, value);
}

Values join(Values a, const Values& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Wraps a kind and a score into an engaged optional, so a case's expectation compares directly
// with the result of classify_values.
std::optional<Classification> kind(const char* name, double score) {
  return Classification{name, score};
}

TEST(ClassifyValuesTest, KindsAndThresholds) {
  // Built from the first prefix of the first token format, so the case follows whatever prefix
  // secrets.hpp defines.
  const std::string aws = std::string(token_formats()[0].prefixes[0]) + "ABCDEFGHIJ234567";
  struct Case {
    const char* name;
    Values values;
    std::optional<Classification> want;
  };
  // Worked scores: 8 of 10 e-mails give 0.8 and 5 of 6 give 0.833, and both are accepted, while 2
  // of 3 (0.667) falls below the threshold. 13 of 16 is exactly 0.8125 and rounds up to 0.813.
  // Blanks or newlines around an e-mail, web address or IBAN are not trimmed and spoil the match.
  // A name may be at most 60 characters: "Anna B" plus 54 letters passes, plus 55 fails.
  const Case cases[] = {
      {"no values", {}, std::nullopt},
      {"credentials", {aws, " pwd=\"Hunter2!xyz\" "}, kind("secret", 1)},
      {"a credential under half the value",
       {"note: " + aws + " and more words than that"},
       std::nullopt},
      {"e-mail", {"anna@example.com", "b.c@d.co.uk"}, kind("email", 1)},
      {"e-mail with a trailing newline", repeat(3, "anna@example.com\n"), std::nullopt},
      {"e-mail with a leading blank", repeat(3, " anna@example.com"), std::nullopt},
      {"web address", {"https://example.org/x", "www.example.org", "HTTP://X.ORG"}, kind("url", 1)},
      {"web address with a trailing blank", repeat(3, "https://example.org/1 "), std::nullopt},
      {"IBAN, spaces removed",
       {"DE89 3704 0044 0532 0130 00", "GB82WEST12345698765432"},
       kind("iban", 1)},
      {"IBAN after a tab", repeat(3, "\tDE89370400440532013000"), std::nullopt},
      {"cards",
       {"4111111111111111", "4111 1111 1111 1111", "4111-1111-1111-1111"},
       kind("card", 1)},
      {"cards grouped by slashes", repeat(3, "4111/1111/1111/1111"), std::nullopt},
      {"16 digits failing Luhn", repeat(3, "4111111111111112"), kind("account", 1)},
      {"7 digits", {"1234567", "7654321"}, kind("account", 1)},
      {"7 digits with a space", {"123 4567", "765 4321"}, kind("phone", 1)},
      {"10 plain digits", {"1234567890", "0987654321"}, kind("phone", 1)},
      // Plain decimal numbers stay numbers: prices, weights, coordinates, times.
      {"prices", {"1.2345678", "12.345678", "99.061445"}, std::nullopt},
      {"weights", {"10.500001", "2.2500003", "7.0000125"}, std::nullopt},
      {"coordinates", {"-33.868820", "151.209290", "-0.1277583"}, std::nullopt},
      {"seconds since 1970", {"1700000000.25", "1700000123.5"}, std::nullopt},
      {"phones written with dots",
       {"030.1234.5678", "555.123.4567", "+1.5555551212", "(555) 123.4567"},
       kind("phone", 1)},
      {"phone with fullwidth digits, too few ASCII ones", repeat(3, "+\xef\xbc\x91 23 4567"),
       std::nullopt},
      {"8 of 10", join(repeat(8, "anna@example.com"), {"x", "y"}), kind("email", 0.8)},
      {"5 of 6", join(repeat(5, "anna@example.com"), {"x"}), kind("email", 0.833)},
      {"2 of 3", join(repeat(2, "anna@example.com"), {"x"}), std::nullopt},
      {"13 of 16 rounds half away from zero", join(repeat(13, "anna@example.com"), repeat(3, "1")),
       kind("email", 0.813)},
      {"capitalised names", {"Anna Berg", "Carl Dahl", "\xc3\x89mile Zola"}, kind("name", 1)},
      {"lower-case names in a column without capitals", repeat(3, "anna berg"), kind("name", 1)},
      {"lower-case names beside a capital", join(repeat(8, "anna berg"), repeat(2, "Carl Dahl")),
       std::nullopt},
      {"an initial", repeat(3, "A. Berg"), std::nullopt},
      {"login names", {"anna", "bob", "carl", "dora", "erik"}, kind("name", 1)},
      {"a single letter alone", repeat(3, "a b"), std::nullopt},
      {"five words", repeat(3, "Anna Maria Berg Von Dahl"), std::nullopt},
      {"60 characters", repeat(3, "Anna B" + std::string(54, 'b')), kind("name", 1)},
      {"61 characters", repeat(3, "Anna B" + std::string(55, 'b')), std::nullopt},
      {"an at sign", repeat(3, "Anna@Berg"), std::nullopt},
      {"a digit", repeat(3, "Anna Berg2"), std::nullopt},
      // Handles count only where capitalised several-word values are common
      // and the lengths vary.
      {"handles allowed",
       join({"Anna Berg", "Carl Dahl"},
            {"jo.b1", "anna_k22", "c-3po", "x9y", "bob.smith7", "k2", "ab1cd", "q.q.9"}),
       kind("name", 1)},
      {"handles without capitalised words",
       {"Jo.b1", "anna_k22", "c-3po", "x9y", "bob.smith7"},
       std::nullopt},
      {"handles of one length",
       join({"Anna Berg"},
            {"ab1cd", "ab2cd", "ab3cd", "ab4cd", "ab5cd", "ab6cd", "ab7cd", "ab8cd", "ab9cd"}),
       std::nullopt},
      {"a handle needs a letter",
       join({"Anna Berg", "Carl Dahl"},
            {"12.3", "1.23", "123.4", "12-34", "1.2.3", "12", "1-2", "9.9.9.9"}),
       std::nullopt},
  };
  // The case name labels each failure, so one failing row does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(classify_values(c.values), c.want) << c.name;
}

// A column of at least 80% dates or times has no kind: seven compact dates
// and two account numbers become accounts unless the tenth value is a date.
TEST(ClassifyValuesTest, DatesAreLeftOut) {
  struct Case {
    std::string value;
    bool date;
  };
  // Years run from 1800 to 2100, months from 1 to 12 and days from 1, with no check against the
  // month's length.
  const Case cases[] = {
      {"2024-01-31", true},
      {"31.01.2024", true},
      {"01/31/2024", true},
      {"2024-01-31T10:00:00Z", true},
      {"2024-01-31 10:00:00.5+01:00", true},
      {"10:30", true},
      {"9:05:59.25", true},
      {"31.12.24", true},
      {"2024-02-31", true},  // the day is not compared with the month's length
      {"1799-01-01", false},
      {"1800-01-01", true},
      {"2100-12-31", true},
      {"2101-01-01", false},
      {"13/13/2024", false},
      {"12/13/2024", true},  // month 12, day 13
      {"2024-13-01", false},
      {"2024-01-00", false},
      {" 2024-01-31\n", true},  // trimmed first
      {"2024-01-31x", false},
      // A group with a fullwidth digit cannot be read; a time has no groups.
      {"2024-01-3\xef\xbc\x91", false},
      {"\xef\xbc\x91\xef\xbc\x90:30", true},
  };
  // Each case has ten values: seven compact dates, the value under test and two 7-digit accounts.
  // A date makes 8 of 10 values dates, which reaches the 80% cut. Otherwise the compact dates
  // count as accounts, which gives 9 of 10 accounts and a score of 0.9.
  const Values compact_dates = repeat(7, "20240131"), accounts = repeat(2, "7654321");
  for (const Case& c : cases) {
    auto got = classify_values(join(join(compact_dates, {c.value}), accounts));
    EXPECT_EQ(got, c.date ? std::nullopt : kind("account", 0.9)) << c.value;
  }
}

// Only ASCII 0 to 9 survive. Signs, blanks, parentheses, the letter and the multibyte digits,
// fullwidth among them, are dropped, giving 490301234; empty input stays empty.
TEST(DigitsOnlyTest, KeepsAsciiDigitsOnly) {
  EXPECT_EQ(digits_only("+49 (0)30-1234 \xd9\xa3\xef\xbc\x91x"), "490301234");
  EXPECT_EQ(digits_only(""), "");
}

}  // namespace
}  // namespace kivo::detect
