#include "base/bit_sketch.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/parallel.hpp"

namespace kivo {
namespace {

// Every hash added is held once the sketch has shrunk, whatever their
// number; few distinct hashes shrink it to little, and hashes not added
// are mostly turned away.
TEST(BitSketchTest, HoldsEveryHashAndShrinksToTheDistinctOnes) {
  struct Case {
    size_t added, distinct;
    size_t most_bytes;
  };
  const Case cases[] = {
      {0, 0, 8},
      {1, 1, 8},
      {1'000'000, 1'000, 4'096},
      {100'000, 100'000, 512 * 1024},
      {3'000'000, 1'500'000, 2 * 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.added);
    std::mt19937 random(7);
    std::vector<uint32_t> distinct(c.distinct);
    for (uint32_t& h : distinct) h = static_cast<uint32_t>(random());
    BitSketch sketch(c.added);
    for (size_t i = 0; i < c.added; ++i) sketch.add(distinct[i % c.distinct]);
    sketch.shrink();
    for (uint32_t h : distinct) ASSERT_TRUE(sketch.holds(h)) << h;
    EXPECT_LE(sketch.bytes(), c.most_bytes);
    size_t passed = 0;
    for (int i = 0; i < 100'000; ++i) passed += sketch.holds(static_cast<uint32_t>(random()));
    EXPECT_LT(passed, c.distinct == 0 ? 1u : 14'000u);
  }
}

TEST(BitSketchTest, FilledFromSeveralThreadsAtOnce) {
  constexpr size_t kEach = 50'000;
  BitSketch sketch(8 * kEach);
  run_in_parallel(8, [&](size_t part) {
    for (size_t i = 0; i < kEach; ++i)
      sketch.add(static_cast<uint32_t>((part * kEach + i) * 2654435761u));
  });
  sketch.shrink();
  for (size_t i = 0; i < 8 * kEach; ++i)
    ASSERT_TRUE(sketch.holds(static_cast<uint32_t>(i * 2654435761u))) << i;
}

// Each of the characters and the length tell shapes apart.
TEST(BitSketchTest, EndShapesDifferInEachPart) {
  const uint32_t base = end_shape(10, U'a', U'o', U'm');
  EXPECT_EQ(end_shape(10, U'a', U'o', U'm'), base);
  EXPECT_NE(end_shape(11, U'a', U'o', U'm'), base);
  EXPECT_NE(end_shape(10, U'b', U'o', U'm'), base);
  EXPECT_NE(end_shape(10, U'a', U'p', U'm'), base);
  EXPECT_NE(end_shape(10, U'a', U'o', U'n'), base);
  EXPECT_NE(end_shape(10, U'a', U'm', U'o'), base);
  EXPECT_NE(end_shape(10, U'\U0010FFFF', U'o', U'm'), end_shape(10, U'\U0000FFFF', U'o', U'm'));
}

}  // namespace
}  // namespace kivo
