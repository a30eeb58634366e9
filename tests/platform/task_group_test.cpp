#include "platform/task_group.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <latch>
#include <stdexcept>
#include <system_error>

namespace kivo::platform {
namespace {

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// From here on every thread start of this process fails as when the system
// has no thread left to give (EAGAIN). A raw filter of eight instructions:
// there is no call for a library.
bool refuse_thread_starts() {
#if defined(__x86_64__) || defined(__aarch64__)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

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

// A blocking task whose thread cannot be started is refused to the caller
// and never run: the group stops counting it, and no pool thread takes it up
// once one is free. In a child process, whose thread starts are refused once
// a first blocking task holds the pool's one thread.
TEST(TaskGroupTest, BlockingTaskWhoseThreadCannotStartIsNeverRun) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int verdict = [] {
      Runtime runtime(1);
      TaskGroup group;
      std::latch release(1);
      group.spawn_blocking(runtime, [&] { release.wait(); });
      if (!refuse_thread_starts()) return 2;
      std::atomic<bool> ran = false;
      bool refused = false;
      try {
        group.spawn_blocking(runtime, [&] { ran = true; });
      } catch (const std::system_error&) {
        refused = true;
      }
      release.count_down();
      runtime.shutdown();  // runs whatever is still queued
      if (!refused) return 3;
      if (ran) return 4;
      return group.running() == 0 ? 0 : 5;
    }();
    ::_exit(verdict);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 2: no filter could be set; 3: not refused; 4: run anyway; 5: miscounted.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kivo::platform
