#include "detect/known_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::detect {
namespace {

using Strings = std::vector<std::string>;

const TextScanner& scanner() {
  static const TextScanner s = build_text_scanner();
  return s;
}

// Each match as "text#index".
Strings found(std::string_view text, const Strings& values) {
  std::vector<KnownValue> known;
  for (const std::string& v : values) known.push_back({v, "t"});
  auto matches = find_known_values(scanner(), text, known);
  EXPECT_TRUE(matches) << matches.error().message();
  Strings out;
  for (const KnownMatch& m : *matches) {
    out.push_back(std::string(text.substr(m.start, m.end - m.start)) + "#" +
                  std::to_string(m.index));
  }
  return out;
}

struct Case {
  std::string text;
  Strings values;
  Strings want;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(found(c.text, c.values), c.want);
  }
}

TEST(KnownValuesTest, NamesWordByWord) {
  const Strings anna = {"Anna Berg"};
  check({
      {"Anna Berg", anna, {"Anna Berg#0"}},
      {"Frau Berg rief an", anna, {"Frau Berg#0"}},
      {"Bergs Auto", anna, {"Bergs#0"}},
      {"Bergmann", {"Berg"}, {"Bergmann#0"}},  // prefix of 4, lengths differ by 4
      {"Bergmannstraße", anna, {}},            // lengths differ by 10
      {"ein berg", anna, {"berg#0"}},
      {"an", {"An Berg"}, {}},  // a lower-case word needs three characters
      {"Müllers Haus", {"Jan Müller"}, {"Müllers#0"}},
      {"ÅSA", {"Åsa"}, {"ÅSA#0"}},
      {"2Berg", anna, {}},  // a word that starts with a digit matches no name
      {"Anna\nBerg", anna, {"Anna#0", "Berg#0"}},
      {"Anna Berg Tom Olsen", {"Anna Berg", "Tom Olsen"}, {"Anna Berg#0", "Tom Olsen#1"}},
      {"Berg", {" \tAnna Berg\n"}, {"Berg#0"}},
      {"", anna, {}},
      {"Anna", {}, {}},
  });
}

TEST(KnownValuesTest, InitialsTitlesParticlesAndBridges) {
  const Strings anna = {"Anna Berg"};
  const Strings tamsin = {"Tamsin van Rell"};
  check({
      {"Dr. A. Berg", anna, {"Dr. A. Berg#0"}},
      {"Berg A. kam", anna, {"Berg A.#0"}},
      {"Mrs Berg", anna, {"Mrs Berg#0"}},
      {"Herr.Berg", anna, {"Berg#0"}},   // a title needs white space
      {"Herrn Berg", anna, {"Berg#0"}},  // five letters is no title
      {"A.-B. Berg", anna, {"A.-B. Berg#0"}},
      {"A\nBerg", anna, {"Berg#0"}},
      {"Tamsin van Rell", tamsin, {"Tamsin van Rell#0"}},
      {"mit van Rell", tamsin, {"van Rell#0"}},
      {"Tamsin van\nRell", tamsin, {"Tamsin van\nRell#0"}},  // a bridge joins lines
      {"Tamsin und Rell", tamsin, {"Tamsin und Rell#0"}},
      {"Tamsin de la Rell", tamsin, {"Tamsin de la Rell#0"}},
      {"Tamsin called Rell", tamsin, {"Tamsin#0", "Rell#0"}},
      {"Tamsin 2 Rell", tamsin, {"Tamsin#0", "Rell#0"}},
  });
}

// The words of an e-mail or web address are no name words: no name is found
// inside one, grows into one or is bridged over into one.
TEST(KnownValuesTest, NoNameInsideAnAddress) {
  const Strings anna = {"Anna Berg"};
  check({
      {"Also Anna.Berg@example.org", anna, {}},
      {"Anna Berg at anna.berg@example.com", anna, {"Anna Berg#0"}},
      {"Berg <anna@example.org> Berg", anna, {"Berg#0", "Berg#0"}},
      {"Berg at www.anna.example.org and Berg", anna, {"Berg#0", "Berg#0"}},
      {"see https://example.org/~Anna-Berg?x=Berg", anna, {}},
      // Character matches are left to the caller: an address may be the value.
      {"Write to Anna.Berg@example.org", {"anna.berg@example.org"}, {"Anna.Berg@example.org#0"}},
  });
}

TEST(KnownValuesTest, OtherValuesAsCharacters) {
  const Strings phone = {"+49 170 1234567"};
  check({
      {"Tel. +49 (170) 123-4567.", phone, {"+49 (170) 123-4567#0"}},
      {"+49 170-123 45 67", phone, {"+49 170-123 45 67#0"}},
      {"49 170 1234567", phone, {"49 170 1234567#0"}},
      {"+49 170 12345678", phone, {}},
      {"x49 170 1234567", phone, {}},
      {"1234", {"1234"}, {}},
      {"12.345", {"12345"}, {"12.345#0"}},
      {"Anna Berg 2", {"Anna Berg 2"}, {"Anna Berg 2#0"}},
      {"Anna Berg", {"Anna Berg 2"}, {}},
      {"mail ANNA.Berg@Example.com!", {"anna.berg@example.com"}, {"ANNA.Berg@Example.com#0"}},
      {"Anna Berg and anna-berg", {"anna berg"}, {"Anna Berg#0", "anna-berg#0"}},
      {"12\u2012345", {"12345"}, {}},  // a figure dash is no separator
      {"Berg 10115 Berg", {"Anna Berg", "10115"}, {"Berg#0", "Berg#0", "10115#1"}},
  });
}

// A match covers the separators the value begins and ends with where the
// text has them, and no other: put back in its place, the value gives the
// text again.
TEST(KnownValuesTest, SeparatorsAtTheValuesEdges) {
  const Strings bracketed = {"(298) 842-8918"};
  check({
      {"call (298) 842-8918", bracketed, {"(298) 842-8918#0"}},
      {"call ( 298) 842-8918", bracketed, {"( 298) 842-8918#0"}},
      {"call 298 842 8918", bracketed, {"298 842 8918#0"}},
      {"call [(298) 842-8918]", bracketed, {"(298) 842-8918#0"}},
      {"call +(298) 842-8918", {"+(298) 842-8918"}, {"+(298) 842-8918#0"}},
      {"call (298) 842-8918", {"+(298) 842-8918"}, {"(298) 842-8918#0"}},
      // A "+" the value does not have stays outside.
      {"+49 170 1234567", {"49 170 1234567"}, {"49 170 1234567#0"}},
      {"tel 030 12345 (0) now", {"030 12345 (0)"}, {"030 12345 (0)#0"}},
      {"tel 030 12345 (0 now", {"030 12345 (0)"}, {"030 12345 (0#0"}},
      {"no. 12-345-678. Next", {"12-345-678."}, {"12-345-678.#0"}},
  });
}

}  // namespace
}  // namespace kivo::detect
