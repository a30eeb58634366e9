#include "detect/columns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::detect {
namespace {

std::vector<std::string> repeat(size_t n, const std::string& value) {
  return std::vector<std::string>(n, value);
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(IsFreeTextTest, ThreeWordShareOrAverageLength) {
  const std::string e_acute = "\xc3\xa9";
  std::string twenty_e, forty_e;
  for (int i = 0; i < 20; ++i) twenty_e += e_acute;
  for (int i = 0; i < 40; ++i) forty_e += e_acute;
  struct Case {
    const char* name;
    std::vector<std::string> values;
    bool want;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"3 of 10 with three words", join(repeat(3, "one two three"), repeat(7, "a")), true},
      {"2 of 10 with three words, 39 on average",
       join(repeat(2, "one two " + std::string(31, 'x')), repeat(8, std::string(39, 'y'))), false},
      {"one value of 40 characters", {std::string(40, 'z')}, true},
      {"one value of 39 characters", {std::string(39, 'z')}, false},
      {"length counts characters, not bytes", {twenty_e}, false},
      {"40 two-byte characters", {forty_e}, true},
      {"blanks around a value count in its length", {"  " + std::string(38, 'q')}, true},
      {"blanks around two words make no third word", {"  two words  "}, false},
      // U+00A0 and U+3000 are White_Space.
      {"Unicode white space splits words",
       {"a\xc2\xa0"
        "b\xe3\x80\x80"
        "c"},
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_free_text(c.values), c.want) << c.name;
}

}  // namespace
}  // namespace kivo::detect
