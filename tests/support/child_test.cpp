/*
 * Checks run_child on a shell child that copies its input to standard output, writes a line to
 * standard error and exits with 3, each reported apart.
 */
#include "support/child.hpp"

#include <gtest/gtest.h>

namespace kivo::testing {
namespace {

TEST(ChildTest, FeedsInputAndCollectsOutput) {
  ChildResult r = run_child({.argv = {"/bin/sh", "-c", "cat; echo oops >&2; exit 3"},
                             .input = "hello\n",
                             .env = {{"KIVO_TEST_X", "1"}}});
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.exit_code, 3);
}

}  // namespace
}  // namespace kivo::testing
