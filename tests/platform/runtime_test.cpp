#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kivo::platform {
namespace {

TEST(RuntimeTest, WorkerCountSetting) {
  struct Case {
    const char* value;
    size_t want;  // 0: refused
  };
  const Case cases[] = {
      {"4", 4},  {"+4", 4},  {"0", 0},   {"", 0},     {"abc", 0},
      {" 4", 0}, {"-1", 0},  {"+", 0},   {"++4", 0},  {"4 ", 0},
      {"18446744073709551616", 0},
  };
  for (const Case& c : cases) {
    auto n = parse_worker_count(c.value);
    if (c.want) {
      ASSERT_TRUE(n) << c.value;
      EXPECT_EQ(*n, c.want);
    } else {
      ASSERT_FALSE(n) << c.value;
      EXPECT_NE(n.error().message().find(kWorkerThreadsSetting), std::string::npos);
      EXPECT_NE(n.error().message().find(std::string("\"") + c.value + "\""), std::string::npos)
          << n.error().message();
    }
  }
}

TEST(RuntimeTest, ShutdownRunsQueuedWorkAndSurvivesAFailingTask) {
  std::atomic<int> done = 0;
  {
    Runtime runtime(2);
    runtime.spawn([] { throw std::runtime_error("task failure"); });
    for (int i = 0; i < 50; ++i) runtime.spawn([&] { ++done; });
    runtime.spawn_blocking([&] { ++done; });
  }
  EXPECT_EQ(done, 51);
}

TEST(RuntimeTest, BlockingWorkMayStartMoreWhileShuttingDown) {
  std::atomic<int> done = 0;
  Runtime runtime(1);
  runtime.spawn([&] {
    runtime.spawn_blocking([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      runtime.spawn_blocking([&] { ++done; });
      ++done;
    });
  });
  runtime.shutdown();
  EXPECT_EQ(done, 2);
}

}  // namespace
}  // namespace kivo::platform
