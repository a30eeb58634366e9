#include "platform/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

namespace kivo::platform {
namespace {

// Tasks held on a latch are counted until they end, a throwing one
// included, and wait() returns only once all of them have ended.
TEST(TaskGroupTest, CountsTasksUntilTheyEndAndWaitsForNone) {
  Runtime runtime(2);
  TaskGroup group;
  std::latch release(1);
  std::atomic<int> ended = 0;
  for (int i = 0; i < 5; ++i) {
    group.spawn(runtime, [&, i] {
      release.wait();
      ++ended;
      if (i == 0) throw std::runtime_error("a failing task");
    });
  }
  EXPECT_EQ(group.running(), 5u);
  release.count_down();
  group.wait();
  EXPECT_EQ(ended, 5);
  EXPECT_EQ(group.running(), 0u);
  group.wait();  // an idle group does not block
  runtime.shutdown();
}

}  // namespace
}  // namespace kivo::platform
