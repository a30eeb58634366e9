#include "platform/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "support/blocked.hpp"

namespace kivo::platform {
namespace {

struct PipeEnds {
  int read = -1;
  int write = -1;
  PipeEnds() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read = fds[0];
    write = fds[1];
  }
  ~PipeEnds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// A report written to a pipe that another process left non-blocking and that
// is full at the moment of writing arrives whole instead of failing with
// "Resource temporarily unavailable".
TEST(IoTest, WriteToAFullNonBlockingPipeArrivesWhole) {
  PipeEnds pipe;
  ::fcntl(pipe.write, F_SETFL, O_NONBLOCK);
  ::fcntl(pipe.read, F_SETFL, O_NONBLOCK);
  std::string filler;
  for (char chunk[4096] = {}; ::write(pipe.write, chunk, sizeof chunk) > 0;)
    filler.append(sizeof chunk, '\0');
  ASSERT_EQ(errno, EAGAIN);

  std::string report;
  for (int i = 0; report.size() < (1 << 20); ++i) report += "line " + std::to_string(i) + "\n";
  // The pipe is full when the writer starts; it is emptied only once the
  // writer is seen waiting (a writer that gave up instead sets `done`).
  Result<> written;
  std::atomic<pid_t> writer_thread = 0;
  std::atomic<bool> done = false;
  std::thread writer([&] {
    writer_thread = kivo::testing::this_thread_id();
    written = write_all(pipe.write, report);
    done = true;
    ::close(std::exchange(pipe.write, -1));
  });
  while (writer_thread == 0) std::this_thread::yield();
  EXPECT_TRUE(kivo::testing::wait_until_blocked(writer_thread, done));
  std::string received;
  auto read = read_all(pipe.read, received);
  writer.join();
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(received.size(), filler.size() + report.size());
  EXPECT_EQ(received.substr(filler.size()), report);
}

// A widened pipe takes a megabyte before its writer has to wait (a plain
// one takes 64 KiB here); a descriptor that is no pipe is left as it was.
TEST(IoTest, WidenedPipeTakesAMegabyteWithoutAReader) {
  PipeEnds pipe;
  widen_pipe(pipe.write, size_t{1} << 20);
  ::fcntl(pipe.write, F_SETFL, O_NONBLOCK);
  size_t taken = 0;
  for (char chunk[4096] = {}; ::write(pipe.write, chunk, sizeof chunk) > 0;) taken += sizeof chunk;
  EXPECT_EQ(taken, size_t{1} << 20);

  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  widen_pipe(null, size_t{1} << 20);
  EXPECT_EQ(::write(null, "x", 1), 1);
  ::close(null);
}

}  // namespace
}  // namespace kivo::platform
