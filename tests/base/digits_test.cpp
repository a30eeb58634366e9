/*
 * Checks that shortest_digits gives a double's sign, the shortest digits that read back to it, and
 * where the decimal point falls.
 */
#include "base/digits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

TEST(ShortestDigitsTest, DigitsAndPointOfTheRoundTrip) {
  struct Case {
    double value;
    bool negative;
    std::string digits;
    int point;
  };
  // The value is 0.digits times ten to the point. For example 123.0 is 0.123e3, 0.1 is 0.1e0, and
  // 5e-324 is 0.5e-323.
  const Case cases[] = {
      {0.0, false, "0", 1},
      {-0.0, true, "0", 1},
      {0.1, false, "1", 0},
      {123.0, false, "123", 3},
      {-2.5, true, "25", 1},
      {1e20, false, "1", 21},
      {5e-324, false, "5", -323},
      {0.30000000000000004, false, "30000000000000004", 0},
      {1.7976931348623157e308, false, "17976931348623157", 309},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ShortestDigits got = shortest_digits(c.value);
    EXPECT_EQ(got.negative, c.negative);
    EXPECT_EQ(got.digits(), c.digits);
    EXPECT_EQ(got.point, c.point);
  }
}

}  // namespace
}  // namespace kivo
