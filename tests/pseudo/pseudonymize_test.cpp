#include "pseudo/pseudonymize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode.hpp"

namespace kivo::pseudo {
namespace {

using detect::Entity;
using detect::KnownValue;
using detect::TextScanner;
using detect::WholeValue;
using Strings = std::vector<std::string>;

const TextScanner& scanner() {
  static const TextScanner s = detect::build_text_scanner();
  return s;
}

struct Case {
  std::string text;
  std::vector<KnownValue> known;
  std::vector<Entity> entities;
  std::string want;
  uint64_t count = 0;
  Strings found;  // what is appended to the found values
  std::vector<WholeValue> whole = {};
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TokenRegistry registry;
    Strings found;
    auto out = pseudonymize_text(scanner(), c.text, c.known, c.entities, found, registry, nullptr,
                                 c.whole);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->text, c.want);
    EXPECT_EQ(out->count, c.count);
    EXPECT_EQ(found, c.found);
    // Every recorded token stretch holds a token, and there is one per
    // replacement. Each stands as a word of its own, no word character
    // before or after it, as the export finds tokens.
    EXPECT_EQ(out->tokens.size(), out->count);
    for (const Range& r : out->tokens) {
      const std::string_view text = out->text;
      std::string_view token = text.substr(r.start, r.size());
      EXPECT_NE(token.find('_'), std::string_view::npos) << token;
      size_t before = r.start, after = r.end;
      EXPECT_FALSE(before > 0 && unicode::is_word(utf8::prev(text, before))) << token;
      EXPECT_FALSE(after < text.size() && unicode::is_word(utf8::next(text, after))) << token;
    }
  }
}

TEST(PseudonymizeTextTest, RulesAndTheirTests) {
  check({
      {"Nothing to see here, 12 apples.", {}, {}, "Nothing to see here, 12 apples.", 0, {}},
      {"", {}, {}, "", 0, {}},
      {"Mail anna@example.org or see https://example.org/a.",
       {},
       {},
       "Mail email_1 or see url_1",
       2,
       {"anna@example.org", "https://example.org/a."}},
      {"from 10.0.0.1", {}, {}, "from ip_1", 1, {"10.0.0.1"}},
      // 16 digits passing the Luhn test are a card; failing it, a number.
      {"card 4111111111111111 end", {}, {}, "card card_1 end", 1, {"4111111111111111"}},
      {"card 4111 1111 1111 1111", {}, {}, "card card_1", 1, {"4111 1111 1111 1111"}},
      {"card 4111111111111112 end", {}, {}, "card number_1 end", 1, {"4111111111111112"}},
      // A whole numeric date is no phone; a number with as many digits is.
      {"Termin am 2024-03-12 um 10", {}, {}, "Termin am 2024-03-12 um 10", 0, {}},
      {"am 12.03.2024.", {}, {}, "am 12.03.2024.", 0, {}},
      {"Tel. 030-1234-56 bitte", {}, {}, "Tel. phone_1 bitte", 1, {"030-1234-56"}},
      {"Tel. +49 (30) 1234 5678", {}, {}, "Tel. phone_1", 1, {"+49 (30) 1234 5678"}},
      {"Nr 12 34 5", {}, {}, "Nr 12 34 5", 0, {}},  // six digits: too few for a phone
      {"call 1234567890123456", {}, {}, "call number_1", 1, {"1234567890123456"}},
      // iban_like needs 14 ASCII digits; the iban rule wants ASCII capitals.
      {"Konto de12345678901234.", {}, {}, "Konto iban_1.", 1, {"de12345678901234"}},
      {"Konto de1234567890123.", {}, {}, "Konto number_1.", 1, {"de1234567890123"}},
      {"IBAN DE89 3704 0044 0532 0130 00",
       {},
       {},
       "IBAN iban_1",
       1,
       {"DE89 3704 0044 0532 0130 00"}},
      // Runs of other decimal digits are numbers; every count is of ASCII digits.
      {"Ref ٠١٢٣٤٥ ok", {}, {}, "Ref number_1 ok", 1, {"٠١٢٣٤٥"}},
      {"Ref ٠١٢٣٤ ok", {}, {}, "Ref ٠١٢٣٤ ok", 0, {}},
      {"passwd: Zq9wrTx4 now", {}, {}, "secret_1 now", 1, {"passwd: Zq9wrTx4"}},
  });
}

TEST(PseudonymizeTextTest, DisplayNames) {
  check({
      {"\"Anna Berg, \" <anna@example.org>",
       {},
       {},
       "\"name_1, \" <email_1>",
       2,
       {"Anna Berg", "anna@example.org"}},
      {"To: Anna Berg <anna@example.org>",
       {},
       {},
       "To: name_1 <email_1>",
       2,
       {"Anna Berg", "anna@example.org"}},
      // One letter is no name.
      {"A <a@example.org>", {}, {}, "A <email_1>", 1, {"a@example.org"}},
  });
}

TEST(PseudonymizeTextTest, PrioritiesAndOverlaps) {
  const std::vector<KnownValue> anna = {{"Anna Berg", "customer_7"}, {"+49 30 1234", "tel_2"}};
  check({
      // A known value wins, and the phone overlapping it is dropped whole.
      {"call +49 30 1234 567", {{"+49 30 1234", "tel_2"}}, {}, "call tel_2 567", 1, {}},
      {"Anna Berg <info@example.org>", anna, {}, "customer_7 <email_1>", 2, {"info@example.org"}},
      // A name is not looked for inside an address.
      {"Anna Berg <anna@example.org>", anna, {}, "customer_7 <email_1>", 2, {"anna@example.org"}},
      // Patterns come before entities; overlapping entities: the earlier, then the longer.
      {"Anna anna@example.org", {}, {{"person", 0, 9}}, "Anna email_1", 1, {"anna@example.org"}},
      {"Tamsin van Rell",
       {},
       {{"person", 4, 15}, {"person", 0, 6}},
       "person_1 van Rell",
       1,
       {"Tamsin"}},
      {"Tamsin van Rell",
       {},
       {{"person", 0, 6}, {"person", 0, 10}},
       "person_1 Rell",
       1,
       {"Tamsin van"}},
      // Spans that touch do not overlap; their tokens would run into one
      // another, so they become one.
      {"AnnaBerg", {}, {{"person", 0, 4}, {"person", 4, 8}}, "person_1", 1, {"AnnaBerg"}},
      // Entities that are empty, inverted, past the end or inside a character are dropped.
      {"Jürgen",
       {},
       {{"person", 2, 2}, {"person", 3, 1}, {"person", 0, 9}, {"person", 0, 2}},
       "Jürgen",
       0,
       {}},
      {"Jürgen", {}, {{"person", 0, 3}}, "person_1", 1, {"Jürgen"}},
  });
}

// An e-mail or web address is replaced whole, by its own token where a known
// value covers it; no name stretch reaches into it.
TEST(PseudonymizeTextTest, AddressesAreReplacedWhole) {
  const std::vector<KnownValue> anna = {{"Anna Berg", "name_4"},
                                        {"anna.berg@example.org", "email_4"}};
  check({
      {"Also Anna.Berg@example.org and paul.okafor@example.net.",
       anna,
       {},
       "Also email_4 and email_1.",
       2,
       {"paul.okafor@example.net"}},
      // "at" would have bridged the name into the address.
      {"please call Anna Berg at anna.berg@example.org",
       anna,
       {},
       "please call name_4 at email_4",
       2,
       {}},
      {"write to berg.anna@example.net",
       anna,
       {},
       "write to email_1",
       1,
       {"berg.anna@example.net"}},
      {"see https://example.org/Anna-Berg or www.anna-berg.de",
       anna,
       {},
       "see url_1 or url_2",
       2,
       {"https://example.org/Anna-Berg", "www.anna-berg.de"}},
      // A known number inside a web address leaves the address to its rule.
      {"https://example.org/4930123456 ok",
       {{"4930123456", "tel_2"}},
       {},
       "url_1 ok",
       1,
       {"https://example.org/4930123456"}},
  });
}

// A span glued to letters or digits takes the whole word it stands in, so
// that its token is a word of its own; spans whose tokens would touch are one.
TEST(PseudonymizeTextTest, TokensStandAsWordsOfTheirOwn) {
  check({
      {"ref ABC1234567 ok", {}, {}, "ref number_1 ok", 1, {"ABC1234567"}},
      {"ref 1234567ABC_x ok", {}, {}, "ref number_1 ok", 1, {"1234567ABC_x"}},
      // A known value glued into a word gets a token of its own prefix.
      {"acct _12345678_ ok",
       {{"12345678", "account_3"}},
       {},
       "acct account_1 ok",
       1,
       {"_12345678_"}},
      {"Anna+49 30 1234567", {{"Anna Berg", "name_4"}}, {}, "name_1", 1, {"Anna+49 30 1234567"}},
      // Touching across a separator that is no word character is fine.
      {"anna@example.org/1234567", {}, {}, "email_1/phone_1", 2, {"anna@example.org", "1234567"}},
  });
}

// A word of the text shaped like a token is the writer's own: it gets a token
// of its own, so that it neither reads as nor comes back as another value.
TEST(PseudonymizeTextTest, TokenShapedWordsGetTokensOfTheirOwn) {
  check({
      {"see reference email_1", {}, {}, "see reference word_1", 1, {"email_1"}},
      {"name_3_4 and abc_7, not NAME_3 or x_y",
       {},
       {},
       "word_1 and word_2, not NAME_3 or x_y",
       2,
       {"name_3_4", "abc_7"}},
      {"mail email_1@example.org", {}, {}, "mail email_1", 1, {"email_1@example.org"}},
  });
}

// Values of the dataset standing whole in the text, wherever else they are
// known, are known values: a shorter match of the row's own value never
// takes part of one.
TEST(PseudonymizeTextTest, WholeValuesAreNeverCutByShorterMatches) {
  const std::vector<KnownValue> own = {{"Tamsin Iversen", "name_262"}};
  check({
      {"Talked to Tamsin Rell about the order.",
       own,
       {},
       "Talked to name_7 about the order.",
       1,
       {},
       {{10, 21, "name_7"}}},
      // Without it, the row's own first name takes "Tamsin" and leaves "Rell".
      {"Talked to Tamsin Rell about the order.",
       own,
       {},
       "Talked to name_262 Rell about the order.",
       1,
       {}},
      // The title grown onto the row's own first name is dropped with it.
      {"Dr. Tamsin Rell called", own, {}, "Dr. name_7 called", 1, {}, {{4, 15, "name_7"}}},
      // A match that holds the whole value is kept: the row's own name with its title.
      {"Dr. Anna Berg called",
       {{"Anna Berg", "customer_7"}},
       {},
       "customer_7 called",
       1,
       {},
       {{4, 13, "customer_7"}}},
      // The character match from the first digit would leave the bracket.
      {"call (298) 842-8918 now",
       {{"(298) 842-8918", "phone_7"}},
       {},
       "call phone_7 now",
       1,
       {},
       {{5, 19, "phone_7"}}},
      {"Ruth Ames and Tamsin Rell",
       {},
       {},
       "name_3 and name_7",
       2,
       {},
       {{0, 9, "name_3"}, {14, 25, "name_7"}}},
      // A value inside an e-mail address is left to the address.
      {"mail anna.berg2@example.org",
       {},
       {},
       "mail email_1",
       1,
       {"anna.berg2@example.org"},
       {{10, 27, "id_3"}}},
  });
}

TEST(PseudonymizeTextTest, OneValueKeepsItsTokenWithinATextAndAcrossTexts) {
  TokenRegistry registry;
  // Given to an identifier column, after three others.
  for (const char* value : {"a@example.org", "b@example.org", "c@example.org"})
    registry.allocate_token("email", value);
  ASSERT_EQ(registry.allocate_token("email", "anna@example.org"), "email_4");
  Strings found;
  auto first =
      pseudonymize_text(scanner(), "bob@example.org, bob@example.org", {}, {}, found, registry);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "email_5, email_5");
  auto second =
      pseudonymize_text(scanner(), "anna@example.org and bob@example.org", {}, {}, found, registry);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "email_4 and email_5");
  EXPECT_EQ(found,
            (Strings{"bob@example.org", "bob@example.org", "anna@example.org", "bob@example.org"}));
  EXPECT_EQ(second->tokens, (std::vector<Range>{{0, 7}, {12, 19}}));
}

TEST(PseudonymizeTextTest, RefusesTextThatIsNotUtf8) {
  TokenRegistry registry;
  Strings found;
  EXPECT_FALSE(pseudonymize_text(scanner(), "a\xff", {}, {}, found, registry));
}

}  // namespace
}  // namespace kivo::pseudo
