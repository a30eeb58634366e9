/*
 * Checks that sort_spans orders spans by start ascending, puts the longer of two spans with the
 * same start first, and keeps spans with equal start and end in their input order, even across a
 * run of 200 identical spans.
 */
#include "detect/span.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kivo::detect {
namespace {

TEST(SortSpansTest, StartAscendingLongerFirstEqualSpansKeepTheirOrder) {
  std::vector<Span> spans = {
      {10, 12, "b"}, {0, 4, "first"},  {3, 9, "x"}, {0, 8, "long"},
      {3, 9, "y"},   {0, 4, "second"}, {3, 9, "z"}, {0, 0, "empty"},
  };
  // At start 0, "long" ends at 8, so it comes before "first" and "second" (end 4), which keep
  // their input order, and "empty" (end 0) comes last.
  sort_spans(spans);
  const std::vector<Span> want = {
      {0, 8, "long"}, {0, 4, "first"}, {0, 4, "second"}, {0, 0, "empty"},
      {3, 9, "x"},    {3, 9, "y"},     {3, 9, "z"},      {10, 12, "b"},
  };
  EXPECT_EQ(spans, want);
}

TEST(SortSpansTest, StableOnManyEqualSpans) {
  // std::sort would reorder a run this long; the stable sort must not.
  std::vector<Span> spans;
  for (int i = 0; i < 200; ++i) spans.push_back({5, 7, std::to_string(i)});
  // "head" is pushed last but starts at 1, before 5, so it must move to the front while the 200
  // equal spans behind it keep their numbered order.
  spans.push_back({1, 2, "head"});
  sort_spans(spans);
  ASSERT_EQ(spans.size(), 201u);
  EXPECT_EQ(spans[0].kind, "head");
  for (int i = 0; i < 200; ++i) EXPECT_EQ(spans[i + 1].kind, std::to_string(i));
}

}  // namespace
}  // namespace kivo::detect
