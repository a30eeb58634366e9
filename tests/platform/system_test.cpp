#include "platform/system.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/scratch.hpp"

namespace kivo::platform {
namespace {

TEST(SystemTest, EnvironmentTellsEmptyFromUnset) {
  ::setenv("KIVO_SYSTEM_TEST", "", 1);
  EXPECT_EQ(env("KIVO_SYSTEM_TEST"), std::optional<std::string>(""));
  ::unsetenv("KIVO_SYSTEM_TEST");
  EXPECT_EQ(env("KIVO_SYSTEM_TEST"), std::nullopt);
}

TEST(SystemTest, LocalTimeUsesTheTimeZone) {
  {
    kivo::testing::ScopedEnv zone("TZ", "UTC-1");  // one hour east of UTC
    ::tzset();
    auto at = std::chrono::system_clock::from_time_t(1741939500);  // 2025-03-14 08:05 UTC
    EXPECT_EQ(local_time("%Y-%m-%d %H:%M", at), "2025-03-14 09:05");
    EXPECT_EQ(local_time("%Y-%m-%d_%H%M%S", at), "2025-03-14_090500");
  }
  ::tzset();  // the zone restored above takes effect again
}

TEST(SystemTest, KnowsItsOwnExecutableAndProcessors) {
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "kivo_tests");
  EXPECT_GE(processor_count(), 1u);
  EXPECT_FALSE(temp_folder().empty());
}

TEST(SystemTest, LargeMemoryHoldsWhatWasAskedFor) {
  for (size_t bytes : {size_t{0}, size_t{100}, (size_t{3} << 20) + 5}) {
    LargeMemory memory = allocate_large(bytes);
    ASSERT_NE(memory.get(), nullptr);
    std::memset(memory.get(), 0xab, bytes);  // the sanitizer checks the bounds
    if (bytes >= (size_t{2} << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(memory.get()) % (size_t{2} << 20), 0u);
    }
  }
}

// In a child started with a lower limit than the cap (as under ulimit -v),
// the cap neither fails nor raises it; with a higher one, the cap is taken.
TEST(SystemTest, AddressCapKeepsALowerInheritedLimit) {
  constexpr rlim_t kCap = rlim_t{3} << 30;
  for (rlim_t inherited : {kCap - (rlim_t{512} << 20), RLIM_INFINITY}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit start{inherited, inherited};
      if (::setrlimit(RLIMIT_AS, &start) != 0) ::_exit(2);
      if (!limit_address_space(kCap)) ::_exit(3);
      rlimit now{};
      if (::getrlimit(RLIMIT_AS, &now) != 0) ::_exit(4);
#if defined(__SANITIZE_ADDRESS__)
      const rlim_t want = inherited;  // such a build stays uncapped
#else
      const rlim_t want = std::min(inherited, kCap);
#endif
      ::_exit(now.rlim_cur == want && now.rlim_max == want ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << inherited;
  }
}

}  // namespace
}  // namespace kivo::platform
