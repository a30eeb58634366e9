/*
 * Tests that parse_worker_count accepts only well-formed counts and names the setting and the
 * quoted value when it refuses one, that a Runtime's destruction still runs queued work after a
 * task throws, and that shutdown also waits for blocking work started while it is already waiting.
 */
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/blocked.hpp"

namespace kivo::platform {
namespace {

TEST(RuntimeTest, WorkerCountSetting) {
  struct Case {
    const char* value;
    size_t want;  // 0: refused
  };
  // Only digits with at most one leading "+" and a nonzero result pass; spaces, "-", a bare sign,
  // and 2^64 (one past the largest 64-bit value) are all refused.
  const Case cases[] = {
      {"4", 4},
      {"+4", 4},
      {"0", 0},
      {"", 0},
      {"abc", 0},
      {" 4", 0},
      {"-1", 0},
      {"+", 0},
      {"++4", 0},
      {"4 ", 0},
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
  std::atomic<bool> never = false;
  const pid_t main_thread = kivo::testing::this_thread_id();
  std::atomic<bool> shutting_down = false;
  Runtime runtime(1);
  runtime.spawn([&] {
    runtime.spawn_blocking([&] {
      // Starts more only once the main thread waits inside shutdown.
      while (!shutting_down) std::this_thread::yield();
      kivo::testing::wait_until_blocked(main_thread, never);
      runtime.spawn_blocking([&] { ++done; });
      ++done;
    });
  });
  shutting_down = true;
  // Shutdown must also wait for the blocking task spawned from inside it, so both increments land
  // before it returns.
  runtime.shutdown();
  EXPECT_EQ(done, 2);
}

}  // namespace
}  // namespace kivo::platform
