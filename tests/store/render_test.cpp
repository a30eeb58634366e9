/*
 * Checks how values are turned into text and how a result is laid out as a table. real_to_text
 * must give a decimal without an exponent that reads back to the same double. value_to_text must
 * handle each kind of SqlValue. render_table joins cells with " | ", puts rows on their own lines
 * and cuts long cells.
 */
#include "store/render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace kivo::store {
namespace {

// Joins `times` copies of `piece`; zero copies give "".
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

TEST(RealToText, ShortestPositionalForm) {
  struct Case {
    double value;
    std::string want;
  };
  // 9007199254740993 cannot be stored as a double and becomes 9007199254740992. NaN is written
  // without its sign, but infinity keeps it.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-3.0, "-3"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e-7, "0.0000001"},
      {1.5e-7, "0.00000015"},
      {1e20, "1" + std::string(20, '0')},
      {1e23, "1" + std::string(23, '0')},
      {1.2345678901234568e22, "12345678901234568000000"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(real_to_text(c.value), c.want) << c.want;
}

// Fixed seed 7, so every run gets the same 20000 bit patterns. NaN and infinity are skipped
// because strtod comparison does not apply to them.
TEST(RealToText, ReadsBackToTheSameNumber) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string text = real_to_text(value);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

TEST(ValueToText, EveryKind) {
  struct Case {
    sql::SqlValue value;
    std::string want;
  };
  // A blob is shown only by its length in bytes, never by its contents.
  const Case cases[] = {
      {std::monostate{}, "NULL"},
      {int64_t{0}, "0"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {1e20, "100000000000000000000"},
      {std::string("a | b\nc"), "a | b\nc"},
      {sql::Blob{"abc"}, "<3 bytes>"},
      {sql::Blob{}, "<0 bytes>"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_to_text(c.value), c.want);
}

TEST(RenderTable, HeaderAloneWithoutRows) {
  // With no rows, the header line is the whole output, with no trailing newline.
  EXPECT_EQ(render_table({{"a", "b c"}, {}, false}), "a | b c");
}

// The limit counts characters, not bytes: 200 two-byte "é" stay whole, and 201 are cut to 200 plus
// "…". Header names are not cut. Line breaks and "|" inside cells are written as they are.
TEST(RenderTable, CutsCellsAfter200Characters) {
  const std::string exact = repeat("é", 200);
  const std::string longer = repeat("é", 201);
  const std::string long_name = repeat("n", 300);
  QueryResult result{
      {long_name, "b"},
      {{exact, int64_t{1}}, {longer, std::string("x\ny | z")}, {1e300, std::monostate{}}},
      true};
  const std::string want = long_name + " | b\n" + exact + " | 1\n" + exact +
                           "\u2026 | x\ny | z\n1" + std::string(199, '0') + "\u2026 | NULL";
  EXPECT_EQ(render_table(result), want);
}

}  // namespace
}  // namespace kivo::store
