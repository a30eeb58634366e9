// A FIFO that no one writes to, for tests of readers that must not wait on
// one. A reader that does wait would hang the test run; after a long grace
// the watchdog opens the FIFO for writing and closes it again, so that such a
// reader sees an empty file and its test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace kivo::testing {

class Fifo {
 public:
  explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) std::abort();
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!done_) {
        if (ready_.wait_for(lock, std::chrono::seconds(30)) == std::cv_status::timeout) {
          // Succeeds only while a reader has it open.
          const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }
      }
    });
  }
  ~Fifo() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    watchdog_.join();
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
  std::thread watchdog_;
};

}  // namespace kivo::testing
