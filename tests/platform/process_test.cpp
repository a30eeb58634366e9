#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;

// True when `pid` names no process of ours any more (reaped, not a zombie).
bool reaped(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ProcessTest, CapturesOutputAndExitCode) {
  struct Case {
    std::string script;
    std::string out;
    ExitStatus status;
  };
  const Case cases[] = {
      {"printf '12\\n'", "12\n", {0, 0}},
      {"printf 'a b'; exit 3", "a b", {3, 0}},
      {"exit 101", "", {101, 0}},
      {"kill -TERM $$", "", {std::nullopt, SIGTERM}},
  };
  for (const Case& c : cases) {
    auto child = Child::spawn("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(child->wait(), c.status) << c.script;
    EXPECT_EQ(child->output(), c.out) << c.script;
  }
}

TEST(ProcessTest, PassesArgumentsWithoutShell) {
  auto child = Child::spawn("/bin/echo", {"$HOME", "a b", "*", ""});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(child->output(), "$HOME a b * \n");
}

TEST(ProcessTest, ReadsLargeOutputWhileWaiting) {
  // More than a pipe holds: the child blocks unless the parent reads.
  auto child = Child::spawn("/bin/sh", {"-c", "head -c 1000000 /dev/zero"});
  ASSERT_TRUE(child);
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(child->output().size(), 1000000u);
}

TEST(ProcessTest, CapturesErrorOutputWhenAsked) {
  auto child = Child::spawn("/bin/sh", {"-c", "echo out; echo err >&2"},
                            {.output = Stream::Null, .error = Stream::Pipe});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(child->output(), "");
  EXPECT_EQ(child->error_output(), "err\n");
}

TEST(ProcessTest, InputIsTheNullDevice) {
  auto child = Child::spawn("/bin/cat", {});
  ASSERT_TRUE(child);
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(ProcessTest, TimesOutThenKillsAndReaps) {
  auto child = Child::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(child);
  pid_t pid = child->id();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child->wait_for(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(child->kill(), (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_TRUE(reaped(pid));
  // Killing again reports the same end.
  EXPECT_EQ(child->kill(), (ExitStatus{std::nullopt, SIGKILL}));
}

TEST(ProcessTest, DroppedChildIsKilledAndReaped) {
  pid_t pid = 0;
  {
    auto child = Child::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(child);
    pid = child->id();
  }
  EXPECT_TRUE(reaped(pid));
}

TEST(ProcessTest, EndedChildIsReapedWithoutWaiting) {
  pid_t pid = 0;
  {
    auto child = Child::spawn("/bin/true", {});
    ASSERT_TRUE(child);
    pid = child->id();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(reaped(pid));
}

TEST(ProcessTest, MissingProgramIsTheSystemsError) {
  auto child = Child::spawn("/nonexistent/program", {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "No such file or directory");
}

TEST(ProcessTest, ChildStartsWithDefaultPipeSignal) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program sets it for itself
  auto child = Child::spawn("/bin/sh", {"-c", "yes | head -c 1 >/dev/null; echo done"});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(child->output(), "done\n");
  auto status = Child::spawn("/bin/sh", {"-c", "trap - PIPE; kill -PIPE $$"});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->wait(), (ExitStatus{std::nullopt, SIGPIPE}));
}

}  // namespace
}  // namespace kivo::platform
