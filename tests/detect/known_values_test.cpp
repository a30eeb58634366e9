#include "detect/known_values.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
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
Strings found(std::string_view text, const Strings& values, KnownValueForms* forms = nullptr) {
  std::vector<KnownValue> known;
  for (const std::string& v : values) known.push_back({v, "t"});
  auto matches = find_known_values(scanner(), text, known, forms);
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

// Each case alone, and with forms kept from the cases before it, as a
// build's search keeps them from text to text.
void check(const std::vector<Case>& cases) {
  KnownValueForms forms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(found(c.text, c.values), c.want);
    EXPECT_EQ(found(c.text, c.values, &forms), c.want) << "with the forms kept";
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

// `found`, with only the values the index names as candidates for the text
// searched (their indexes mapped back).
Strings found_through_index(std::string_view text, const Strings& values) {
  KnownValueIndex index;
  for (uint32_t id = 0; id < values.size(); ++id) index.add(scanner(), id, values[id]);
  index.seal();
  std::vector<uint32_t> candidates;
  EXPECT_TRUE(index.candidates(scanner(), text, candidates));
  std::vector<KnownValue> known;
  for (uint32_t id : candidates) known.push_back({values[id], "t"});
  auto matches = find_known_values(scanner(), text, known);
  EXPECT_TRUE(matches) << matches.error().message();
  Strings out;
  for (const KnownMatch& m : *matches) {
    out.push_back(std::string(text.substr(m.start, m.end - m.start)) + "#" +
                  std::to_string(candidates[m.index]));
  }
  return out;
}

// The index leaves out no value that the search finds: values at both ends
// of a text, of about the length at which it first looks a value up, not
// ASCII, as long as the longest; texts that hold none.
TEST(KnownValueIndexTest, NamesEveryValueTheSearchFinds) {
  const Strings phone = {"+49 170 1234567"};
  const std::vector<Case> cases = {
      {"+49 170 1234567 or +49-170-1234567", phone, {"+49 170 1234567#0", "+49-170-1234567#0"}},
      {"anna.berg@example.com", {"anna.berg@example.com"}, {"anna.berg@example.com#0"}},
      {"1234 1-2-3-4 12345 a1b2c6 a1b2c",
       {"1234", "12345", "a1b2c6", "a1b2c", "1-2-3-4"},
       {"12345#1", "a1b2c6#2", "a1b2c#3"}},
      {"a1b2c a1b2cd a1b2c.", {"a1b2c"}, {"a1b2c#0", "a1b2c#0"}},
      {"12 34 5 und 1.2.3.4.5.6",
       {"12345", "123456"},
       {"12 34 5#0", "1.2.3.4.5#0", "1.2.3.4.5.6#1"}},
      {"ZOË.MÜLLER@EXAMPLE.DE schrieb", {"zoë.müller@example.de"}, {"ZOË.MÜLLER@EXAMPLE.DE#0"}},
      {"Ångström 7 und ångström-7", {"ångström 7"}, {"Ångström 7#0", "ångström-7#0"}},
      {"öäüöä ÖÄÜÖÄ öäüö", {"öäüöä"}, {"öäüöä#0", "ÖÄÜÖÄ#0"}},
      {"Straße 12a, STRASSE 12A", {"straße 12a"}, {"Straße 12a#0"}},
      {"IBAN DE89 3704 0044 0532 0130 00",
       {"DE89370400440532013000", "12345"},
       {"DE89 3704 0044 0532 0130 00#0"}},
      {"DE89 3704 0044 0532 0130 001", {"DE89370400440532013000"}, {}},
      {"+49 170 1234568", phone, {}},
      {"nothing to see here", {"anna.berg@example.com", "+49 170 1234567"}, {}},
      {"", phone, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(found(c.text, c.values), c.want);
    EXPECT_EQ(found_through_index(c.text, c.values), c.want);
  }
}

// Values as a dataset holds them and texts that write them the many ways
// people do: names inflected, in other case, with initials and particles;
// numbers and addresses with their separators moved, cut short or glued on.
class KnownTextGenerator {
 public:
  std::vector<std::string> values() {
    std::vector<std::string> out = {
        "Åsa",  "Ole",         "Jo", "anna berg", "van Rell", "Ida Berg 2", "(298) 842-8918",
        "1234", "12-345-678.", "Mü"};
    for (const std::string& first : kFirst) {
      out.push_back(first);
      for (const std::string& last : kLast) out.push_back(first + " " + last);
    }
    for (const std::string& last : kLast) out.push_back(last);
    for (int i = 0; i < 60; ++i) {
      out.push_back(fmt_phone());
      out.push_back(lower(choose(kFirst)) + "." + lower(choose(kLast)) + "@example.com");
      out.push_back("DE89 3704 0044 0532 0130 " + std::to_string(pick(10, 99)));
    }
    return out;
  }

  std::string text(const std::vector<std::string>& values) {
    static const std::vector<std::string> glue = {" ", ", ",    "\n",   "-", ".", " und ", "(",
                                                  ")", " Dr. ", " A. ", "x", "",  " van ", "@"};
    std::string out;
    for (int n = pick(1, 8); n > 0; --n) {
      out += choose(glue);
      std::string v = choose(values);
      switch (pick(0, 5)) {
        case 0:
          out += v;
          break;
        case 1:
          out += upper_first(v) + "s";
          break;
        case 2:
          out += upper(v);
          break;
        case 3:
          out += cut(v);
          break;
        case 4:
          out += respaced(v);
          break;
        default:
          out += choose(kFirst) + choose(glue) + choose(kLast);
          break;
      }
    }
    return out;
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::string choose(const std::vector<std::string>& options) {
    return options[static_cast<size_t>(pick(0, static_cast<int>(options.size()) - 1))];
  }

 private:
  std::string fmt_phone() {
    std::string digits = std::to_string(pick(1000000, 9999999));
    switch (pick(0, 2)) {
      case 0:
        return "+49 170 " + digits;
      case 1:
        return "(" + digits.substr(0, 3) + ") " + digits.substr(3, 3) + "-" + digits;
      default:
        return "0171/" + digits;
    }
  }
  // A start of `v`, cut between two characters.
  std::string cut(const std::string& v) {
    size_t n = static_cast<size_t>(pick(0, static_cast<int>(v.size())));
    while (n < v.size() && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80) --n;
    return v.substr(0, n);
  }
  // Separators dropped or added between the characters.
  std::string respaced(const std::string& v) {
    std::string out;
    for (char c : v) {
      if (c == ' ' || c == '-' || c == '/') {
        if (pick(0, 1)) out += choose({" ", "-", ""});
        continue;
      }
      out += c;
      const bool ascii = (static_cast<unsigned char>(c) & 0x80) == 0;
      if (ascii && pick(0, 9) == 0) out += choose({" ", ".", "-"});
    }
    return out;
  }
  static std::string lower(std::string v) {
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
  }
  static std::string upper(std::string v) {
    for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return v;
  }
  static std::string upper_first(std::string v) {
    if (!v.empty()) v[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
    return v;
  }

  const std::vector<std::string> kFirst = {"Anna",   "Anja", "Annika", "Tom",   "Tomas",
                                           "Müller", "Zoë",  "Ida",    "Berta", "Jan"};
  const std::vector<std::string> kLast = {"Berg",    "Bergmann", "Olsen", "Olsson", "Schmidt",
                                          "Schmitz", "Müller",   "Rell",  "Zoë"};
  std::mt19937 random_{20261214};
};

// Each text is searched with a random sorted list of the values, once with
// every value and once with only those the index names as candidates: the
// matches (indexes mapped back) are the same.
TEST(KnownValueIndexTest, SameAsThePlainSearchOnGeneratedTexts) {
  KnownTextGenerator generator;
  std::vector<std::string> values = generator.values();
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  KnownValueIndex index;
  for (uint32_t id = 0; id < values.size(); ++id) index.add(scanner(), id, values[id]);
  index.seal();
  KnownValueForms forms;
  uint64_t matched = 0, left_out = 0, names = 0, characters = 0;
  std::vector<uint32_t> candidates;
  for (int i = 0; i < 4'000; ++i) {
    const std::string text = generator.text(values);
    std::vector<KnownValue> all;
    std::vector<uint32_t> ids;
    for (uint32_t id = 0; id < values.size(); ++id) {
      if (generator.pick(0, 3) == 0) {
        all.push_back({values[id], "t"});
        ids.push_back(id);
      }
    }
    ASSERT_TRUE(index.candidates(scanner(), text, candidates)) << text;
    std::vector<KnownValue> kept;
    std::vector<size_t> place;  // kept[k] is all[place[k]]
    for (size_t k = 0; k < ids.size(); ++k) {
      if (std::binary_search(candidates.begin(), candidates.end(), ids[k])) {
        kept.push_back(all[k]);
        place.push_back(k);
      }
    }
    auto want = find_known_values(scanner(), text, all, &forms);
    auto got = find_known_values(scanner(), text, kept, &forms);
    ASSERT_TRUE(want && got) << text;
    for (KnownMatch& m : *got) m.index = place[m.index];
    ASSERT_EQ(*got, *want) << text;
    matched += !want->empty();
    left_out += kept.size() < all.size();
    for (const KnownMatch& m : *want) {
      bool name = std::any_of(all[m.index].value.begin(), all[m.index].value.end(),
                              [](char c) { return std::isupper(static_cast<unsigned char>(c)); }) &&
                  std::none_of(all[m.index].value.begin(), all[m.index].value.end(),
                               [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      (name ? names : characters)++;
    }
  }
  // The texts do exercise both searches, and the index does leave values out.
  EXPECT_GT(matched, 2'000u);
  EXPECT_GT(names, 2'000u);
  EXPECT_GT(characters, 500u);
  EXPECT_GT(left_out, 3'000u);
}

// A cache used for far more values than it keeps answers as no cache does,
// and stays bounded: it forgets between searches, never within one. Names
// are kept; phone numbers only for their text.
TEST(KnownValueFormsTest, ForgetsPastItsBoundWithTheSameAnswers) {
  KnownValueForms forms;
  size_t most = 0, forgotten = 0;
  for (int text = 0; text < 300; ++text) {
    std::vector<KnownValue> values = {{"Anna Berg", "name_1"}};
    std::deque<std::string> texts;  // which the values view
    for (int v = 0; v < 40; ++v) {
      values.push_back(
          {texts.emplace_back(fmt::format("+49 170 {}", 1000000 + text * 40 + v)), "phone_1"});
      std::string& name = texts.emplace_back("Ka");
      for (int n = text * 40 + v; n > 0; n /= 26) name.push_back(static_cast<char>('a' + n % 26));
      values.push_back({name, "name_2"});
    }
    const std::string written = fmt::format("Anna Berg, +49 170 {} or +49 170 {}",
                                            1000000 + text * 40 + 3, 1000000 + text * 40 + 39);
    const size_t before = forms.size();
    auto want = find_known_values(scanner(), written, values);
    auto got = find_known_values(scanner(), written, values, &forms);
    ASSERT_TRUE(want && got);
    ASSERT_EQ(*got, *want);
    ASSERT_EQ(got->size(), 3u);
    forgotten += forms.size() < before;
    most = std::max(most, forms.size());
  }
  EXPECT_LE(most, KnownValueForms::kKept + 41);
  EXPECT_GT(forgotten, 0u);
}

// An index of many values read as characters, some not ASCII, names every
// value that a search of a text for a few of them finds there: texts hold
// values in other case, with separators moved or glued on.
TEST(KnownValueIndexTest, NamesEveryValueFoundAmongManyValues) {
  std::mt19937 random(33);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  const Strings first = {"anna", "jörg", "åsa", "zoë", "tom", "ida", "mehmet", "li"};
  const Strings last = {"berg", "müller", "öberg", "yıldız", "olsen", "rell", "ng"};
  Strings values;
  for (int n = 0; values.size() < 40'000; ++n) {
    values.push_back(
        fmt::format("{}.{}{}@example.org", first[pick(first.size())], last[pick(last.size())], n));
    values.push_back(fmt::format("+49 17{} {}", n % 10, 1'000'000 + n * 7));
    values.push_back(fmt::format("DE{:02} {:04} {:04}", n % 97, n % 10'000, n * 13 % 10'000));
    values.push_back(std::to_string(10'000 + n * 31 % (10'000'000 - 10'000)));
  }
  KnownValueIndex index;
  std::vector<uint32_t> ids(values.size());
  for (uint32_t id = 0; id < ids.size(); ++id) ids[id] = id;
  index.add_all_and_seal(
      scanner(), ids, [&](uint32_t id) { return std::string_view(values[id]); }, 4);
  const Strings glue = {" ", ", ", "\n", "-", ".", " und ", "(", ")", "x", "", "é", "/"};
  auto written = [&](std::string v) {
    switch (pick(3)) {
      case 0:
        for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      case 1:
        v.erase(std::remove(v.begin(), v.end(), ' '), v.end());
        break;
      default:
        for (size_t at = v.find(' '); at != std::string::npos; at = v.find(' ', at + 2))
          v.replace(at, 1, "- ");
        break;
    }
    return v;
  };
  size_t matches = 0;
  std::vector<uint32_t> candidates;
  for (int t = 0; t < 2'000; ++t) {
    std::vector<uint32_t> chosen;
    std::string text;
    for (int n = 0; n < 3; ++n) {
      chosen.push_back(static_cast<uint32_t>(pick(values.size())));
      text += glue[pick(glue.size())] + written(values[chosen.back()]);
    }
    text += glue[pick(glue.size())];
    chosen.push_back(static_cast<uint32_t>(pick(values.size())));
    std::vector<KnownValue> known;
    for (uint32_t id : chosen) known.push_back({values[id], "t"});
    auto found = find_known_values(scanner(), text, known);
    ASSERT_TRUE(found && index.candidates(scanner(), text, candidates)) << text;
    for (const KnownMatch& m : *found) {
      ASSERT_TRUE(std::binary_search(candidates.begin(), candidates.end(), chosen[m.index]))
          << values[chosen[m.index]] << " in " << text;
      ++matches;
    }
  }
  EXPECT_GT(matches, 3'000u);
}

// Values taken apart on several threads make the index that add() makes one
// value after another: over many pieces of ids, each text has the same
// candidates.
TEST(KnownValueIndexTest, BuiltOnSeveralThreadsAsOnOne) {
  KnownTextGenerator generator;
  const std::vector<std::string> values = generator.values();
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 5 * 4096 + 17; ++i) ids.push_back(3 * i + 1);
  auto value = [&](uint32_t id) { return std::string_view(values[id % values.size()]); };
  KnownValueIndex one, several;
  for (uint32_t id : ids) one.add(scanner(), id, value(id));
  one.seal();
  several.add_all_and_seal(scanner(), ids, value, 8);
  std::vector<uint32_t> want, got;
  size_t found = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string text = generator.text(values);
    ASSERT_TRUE(one.candidates(scanner(), text, want) && several.candidates(scanner(), text, got));
    ASSERT_EQ(got, want) << text;
    found += want.size() > 100;
  }
  EXPECT_GT(found, 200u);
}

}  // namespace
}  // namespace kivo::detect
