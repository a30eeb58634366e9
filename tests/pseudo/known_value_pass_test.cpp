#include "pseudo/known_value_pass.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kivo::pseudo {
namespace {

// A list of cells rewritten one after another, as the free-text pass
// rewrites the cells it reads back: `changed` set on those rewritten.
struct CellText {
  std::string text;
  std::vector<Range> tokens;  // where this build's tokens stand in `text`
  int64_t rowid = 0;
  size_t column = 0;
  bool changed = false;
};

uint64_t replace_known_values(std::vector<CellText>& cells,
                              const std::vector<std::string>& found_values,
                              const TokenRegistry& registry) {
  const std::vector<std::string_view> found(found_values.begin(), found_values.end());
  const KnownValueReplacer replacer(found, registry);
  if (replacer.empty()) return 0;
  uint64_t count = 0;
  std::vector<LiteralSet::Hit> hits;
  for (CellText& cell : cells) {
    const uint64_t replaced = replacer.replace(cell.text, cell.tokens, hits);
    if (replaced == 0) continue;
    count += replaced;
    cell.changed = true;
  }
  return count;
}

using Strings = std::vector<std::string>;

struct Case {
  const char* what;
  Strings found;
  Strings texts;
  Strings want;  // the cells' texts afterwards
  uint64_t count = 0;
};

TEST(ReplaceKnownValuesTest, Cases) {
  // Max Muster: name_1, MAX MUSTER: name_2, Max Muster Jr: name_3, AB-123:
  // id_1, AB12: id_2, Muster: name_4, anna berg: person_1.
  TokenRegistry tokens;
  for (const auto& [prefix, value] : {std::pair{"name", "Max Muster"},
                                      {"name", "MAX MUSTER"},
                                      {"name", "Max Muster Jr"},
                                      {"id", "AB-123"},
                                      {"id", "AB12"},
                                      {"name", "Muster"},
                                      {"person", "anna berg"},
                                      {"person", "Lena Fischer"}})
    tokens.allocate_token(prefix, value);
  const Case cases[] = {
      {"nothing found", {}, {"Max Muster"}, {"Max Muster"}, 0},
      {"no candidate", {"Muster", "AB12", "  Abc  "}, {"Muster AB12"}, {"Muster AB12"}, 0},
      {"any case",
       {"Max Muster"},
       {"max muster called", "MAX MUSTER", "Max Muster's car, Max Muster"},
       {"name_1 called", "name_1", "name_1's car, name_1"},
       4},
      {"a word with a digit", {"AB-123"}, {"ref AB-123."}, {"ref id_1."}, 1},
      {"whole words only",
       {"Max Muster"},
       {"Max Mustermann", "XMax Muster", "Max Muster_x", "Max Muster9"},
       {"Max Mustermann", "XMax Muster", "name_1_x", "Max Muster9"},
       1},
      // The longer candidate is rejected where a letter follows it, and the
      // shorter one is not tried in its place.
      {"longest first",
       {"Max Muster", "Max Muster Jr"},
       {"Max Muster Jr.", "Max Muster Jrx"},
       {"name_3.", "Max Muster Jrx"},
       1},
      // Of candidates equal but for case, the later one of a length gives the token.
      {"case twins", {"Max Muster", "MAX MUSTER"}, {"max muster"}, {"name_2"}, 1},
      // A candidate without a token of its own is searched, and left alone.
      {"no token", {"Tom Olsen"}, {"Tom Olsen"}, {"Tom Olsen"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CellText> cells;
    for (const std::string& t : c.texts) cells.push_back({t, {}, 0, 0, false});
    EXPECT_EQ(replace_known_values(cells, c.found, tokens), c.count);
    Strings texts;
    for (const CellText& cell : cells) texts.push_back(cell.text);
    EXPECT_EQ(texts, c.want);
    for (size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(cells[i].changed, c.texts[i] != c.want[i]);
  }
}

// A stretch that overlaps a token written before is never replaced: here
// the candidate would start inside the token and run past it.
TEST(ReplaceKnownValuesTest, NeverReachesIntoATokenOfTheBuild) {
  TokenRegistry tokens;
  for (const char* value : {"a", "b", "c", "123456 Berlin"}) tokens.allocate_token("id", value);
  std::vector<CellText> cells = {
      {"name_123456 Berlin", {{0, 11}}, 1, 0, false},
      {"at 123456 Berlin", {}, 2, 0, false},
      {"id_9 123456 Berlin", {{0, 4}}, 3, 0, false},
  };
  EXPECT_EQ(replace_known_values(cells, {"123456 Berlin"}, tokens), 2u);
  EXPECT_EQ(cells[0].text, "name_123456 Berlin");
  EXPECT_FALSE(cells[0].changed);
  EXPECT_EQ(cells[1].text, "at id_4");
  EXPECT_EQ(cells[2].text, "id_9 id_4");
}

// The pattern engine refuses an alternation of this many values; the pass
// must still replace them.
TEST(ReplaceKnownValuesTest, ThousandsOfValues) {
  TokenRegistry tokens;
  Strings found;
  for (int i = 0; i < 20000; ++i) {
    std::string v = "Kunde " + std::to_string(100000 + i);
    tokens.allocate_token("id", v);
    found.push_back(v);
  }
  std::vector<CellText> cells = {{"Kunde 100000 und Kunde 119999", {}, 0, 0, false}};
  EXPECT_EQ(replace_known_values(cells, found, tokens), 2u);
  EXPECT_EQ(cells[0].text, "id_1 und id_20000");
}

}  // namespace
}  // namespace kivo::pseudo
