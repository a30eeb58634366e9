#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "support/scratch.hpp"

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;

// True when `pid` names no process of ours any more (reaped, not a zombie).
bool reaped(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// True when `pid` is a child of ours that has not ended; reaps nothing.
bool running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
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
  EXPECT_FALSE(child->wait_for(100ms));
  EXPECT_TRUE(running(pid));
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
    // Waits for the end without reaping, so the drop below meets a child
    // that has ended and must still reap it.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_EXITED);
  }
  EXPECT_TRUE(reaped(pid));
}

TEST(ProcessTest, FeedsInputInEnvironmentAndFolder) {
  kivo::testing::TempFolder folder;
  // More input than a pipe holds, echoed back while it is fed.
  const std::string input(1 << 20, 'x');
  SpawnOptions options{.input = Stream::Pipe,
                       .input_bytes = input,
                       .environment = {{"KIVO_CHILD_SET", "set"}, {"HOME", std::nullopt}},
                       .working_folder = folder.path()};
  auto child = Child::spawn("/bin/sh", {"-c", "cat; echo \"$KIVO_CHILD_SET ${HOME-unset} $(pwd)\""},
                            options);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(child->output(), input + "set unset " + folder.path().string() + "\n");
}

TEST(ProcessTest, InputTheChildDoesNotReadIsDropped) {
  SpawnOptions options{.input = Stream::Pipe, .input_bytes = std::string(1 << 20, 'x')};
  auto child = Child::spawn("/bin/sh", {"-c", "exec 0<&-; echo done"}, options);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(child->output(), "done\n");
}

// A child that answers requests one by one, as a worker process does: each
// answer is read before the next request is written, and a request larger
// than a pipe holds is written while the child's echo of it is read.
TEST(ProcessTest, ServesRequestsOverItsOpenInput) {
  SpawnOptions options{.input = Stream::Pipe, .keep_input_open = true};
  auto child = Child::spawn("/bin/cat", {}, options);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_input("first\n"));
  while (child->output().size() < 6) ASSERT_TRUE(child->read_output_for(10s));
  EXPECT_EQ(child->take_output(), "first\n");
  const std::string large(1 << 20, 'y');
  ASSERT_TRUE(child->write_input(large));
  child->close_input();
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(child->output(), large);
  // Once the child has ended, its input is a broken pipe.
  auto late = child->write_input("late\n");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Broken pipe");
}

TEST(ProcessTest, ReadingOutputEndsAtTheLimitOrTheEnd) {
  SpawnOptions options{.input = Stream::Pipe, .keep_input_open = true};
  auto child = Child::spawn("/bin/cat", {}, options);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->read_output_for(1ms));
  // cat ends without writing: the wait stops at the end of its output.
  child->close_input();
  EXPECT_TRUE(child->read_output_for(60s));
  EXPECT_EQ(child->output(), "");
  EXPECT_TRUE(child->wait().success());
}

TEST(ProcessTest, MissingWorkingFolderIsTheSystemsError) {
  SpawnOptions options{.working_folder = "/nonexistent/folder"};
  auto child = Child::spawn("/bin/true", {}, options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "No such file or directory");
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
