/*
 * Table tests for parse_integer and parse_real, where each input string maps to an expected
 * optional and nullopt means the text is refused. Integers must be plain ASCII decimal with at
 * most one sign, within int64 range. Reals also take a fraction, an exponent and inf, infinity or
 * nan in any case, and they saturate to signed infinity or zero instead of failing.
 */
#include "import/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace kivo::import {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumberTest, Integers) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // Both int64 ends parse, while one past either end is refused. So are a lone sign, two signs, a
  // point, an exponent, a hex prefix and leading space.
  const Case cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-007", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"5.", std::nullopt},
      {"1e3", std::nullopt},
      {"0x1F", std::nullopt},
      {" 5", std::nullopt},
      {"\xd9\xa5", std::nullopt},  // ARABIC-INDIC DIGIT FIVE is no ASCII digit
  };
  for (const Case& c : cases) EXPECT_EQ(parse_integer(c.text), c.want) << c.text;
}

TEST(NumberTest, Reals) {
  struct Case {
    std::string text;
    std::optional<double> want;  // NaN compared by its sign alone
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Overflow gives signed infinity and underflow gives signed zero, even with 400 extra digits or
  // a 23-digit exponent. A bare exponent, a lone point, a NaN payload and a decimal comma are
  // refused.
  const Case cases[] = {
      {"+5", 5.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"-.5e1", -5.0},
      {"1E+2", 100.0},
      {"2.5e-1", 0.25},
      {"9223372036854775808", 9223372036854775808.0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"+INF", kInf},
      {"nan", nan},
      {"-NaN", -nan},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.00001e-330", 0.0},
      {"1000000e-330", 0.0},
      {"1" + std::string(400, '0') + "e-10", kInf},
      {"0." + std::string(400, '0') + "1e10", 0.0},
      {"12345678901234567890e300", kInf},
      {"1e99999999999999999999999", kInf},
      {"1e-99999999999999999999999", 0.0},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e5", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x1F", std::nullopt},
      {"nanx", std::nullopt},
      {"in", std::nullopt},
      {"nan(1)", std::nullopt},
      {"1,5", std::nullopt},
      {"", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_real(c.text);
    // ASSERT ends the test on a mismatch, because the comparisons below dereference both
    // optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    // NaN never equals itself, so a NaN expectation checks only that the result is NaN and that
    // its sign matches; the -nan entry supplies the negative case.
    if (std::isnan(*c.want)) {
      EXPECT_TRUE(std::isnan(*got)) << c.text;
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.want)) << c.text;
    } else {
      EXPECT_EQ(*got, *c.want) << c.text;
      // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign is compared separately to tell -1e-400
      // from 1e-400.
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.want)) << c.text;
    }
  }
}

}  // namespace
}  // namespace kivo::import
