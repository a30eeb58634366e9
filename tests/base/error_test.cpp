/*
 * Checks Error's chain of messages. context wraps an error in a new outermost message, and
 * describe renders the chain with its causes indented four spaces, numbered once there are two or
 * more.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(ErrorTest, ContextPutsNewMessageOutermost) {
  Error e = Error("No such file or directory").context("reading /x/meta.json");
  EXPECT_EQ(e.message(), "reading /x/meta.json");
  EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory"});
  EXPECT_EQ(e.joined(), "reading /x/meta.json: No such file or directory");
}

TEST(ErrorTest, DescribeFormats) {
  struct Case {
    std::vector<std::string> chain;  // outermost first
    std::string want;
  };
  const Case cases[] = {
      {{"usage: kivo-data import NAME FILE..."}, "usage: kivo-data import NAME FILE..."},
      {{"outer\ntwo lines"}, "outer\ntwo lines"},
      {{"outer", "cause"}, "outer\n\nCaused by:\n    cause"},
      {{"outer", "line one\nline two"}, "outer\n\nCaused by:\n    line one\n    line two"},
      {{"outer", "a", "b\nc"}, "outer\n\nCaused by:\n    0: a\n    1: b\n       c"},
  };
  for (const Case& c : cases) {
    Error e(c.chain.back());
    // Builds the chain from its innermost end: the last entry starts the error and each earlier
    // one wraps it, so chain[0] ends up outermost.
    for (size_t i = c.chain.size() - 1; i-- > 0;) e = std::move(e).context(c.chain[i]);
    EXPECT_EQ(e.describe(), c.want);
  }
}

// Eleven causes sit under top, so the last has index 10. It is printed after three spaces where
// single digits get four, aligning the numbers on the right.
TEST(ErrorTest, DescribeAlignsElevenCauses) {
  Error e("last");
  for (int i = 0; i < 10; ++i) e = std::move(e).context("m");
  e = std::move(e).context("top");
  std::string d = e.describe();
  EXPECT_NE(d.find("\n   10: last"), std::string::npos) << d;
}

}  // namespace
}  // namespace kivo
