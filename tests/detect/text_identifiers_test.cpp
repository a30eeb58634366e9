#include "detect/text_identifiers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo::detect {
namespace {

// What the writer of tokens reads of a stretch.
struct Want {
  size_t start, end;
  std::string kind;
  std::optional<size_t> known;
  bool single;
  bool operator==(const Want&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Want& w) {
  return out << "[" << w.start << ", " << w.end << ") " << w.kind << " known "
             << (w.known ? std::to_string(*w.known) : "-") << (w.single ? " single" : " grown");
}

// The stretches tell a known value by its place, the whole values' places
// following the known ones, and say where a stretch is more than its first
// finding as found; the text itself is never changed here.
TEST(FindTextIdentifiersTest, StretchesCarryKindsAndKnownPlaces) {
  struct Case {
    std::string text;
    std::vector<KnownValue> known;
    std::vector<Entity> entities;
    std::vector<WholeValue> whole;
    std::vector<Want> want;
  };
  const TextScanner scanner = build_text_scanner();
  const std::vector<KnownValue> anna = {{"Anna Berg", "customer_7"}};
  const Case cases[] = {
      {"nothing here", anna, {}, {}, {}},
      {"Anna Berg <info@example.org>",
       anna,
       {},
       {},
       {{0, 9, "", 0, true}, {11, 27, "email", std::nullopt, true}}},
      // Glued into a word, the known value's stretch grows to the word.
      {"acct _12345678_ ok", {{"12345678", "account_3"}}, {}, {}, {{5, 15, "", 0, false}}},
      {"Ruth Ames and Tamsin Rell",
       anna,
       {},
       {{0, 9, "name_3"}, {14, 25, "name_7"}},
       {{0, 9, "", 1, true}, {14, 25, "", 2, true}}},
      // Findings whose tokens would touch are one stretch, under the first.
      {"AnnaBerg",
       {},
       {{"person", 0, 4}, {"city", 4, 8}},
       {},
       {{0, 8, "person", std::nullopt, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto found = find_text_identifiers(scanner, c.text, c.known, c.entities, nullptr, c.whole);
    ASSERT_TRUE(found) << found.error().message();
    std::vector<Want> got;
    for (const FoundStretch& s : *found)
      got.push_back({s.start, s.end, s.first.kind, s.first.known, s.single});
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kivo::detect
