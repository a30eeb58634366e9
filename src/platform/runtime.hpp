// The program's runtime: a fixed pool of worker threads for tasks and a
// separate, growing pool (at most 512 threads) for blocking work such as
// reading standard input. An exception that escapes a task ends that task
// only: it is reported on standard error and the thread goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace kivo::platform {

// The environment setting that fixes the number of worker threads.
inline constexpr const char* kWorkerThreadsSetting = "KIVO_WORKER_THREADS";
inline constexpr size_t kMaxBlockingThreads = 512;

// Parses the worker-count setting: an optional "+", decimal digits only,
// within 64 bits, greater than 0. The error names the setting, the fault and
// the value.
Result<size_t> parse_worker_count(std::string_view value);
// The worker count: the setting when present (its errors as above, a value
// that is not UTF-8 included), else the processor count, else 1.
Result<size_t> worker_count_from_environment();

class Runtime {
 public:
  // Starts `workers` threads; throws std::system_error (or
  // std::length_error, std::bad_alloc) when they cannot be had.
  explicit Runtime(size_t workers);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down (see shutdown).
  ~Runtime();

  // Queues a task for the worker threads.
  void spawn(std::function<void()> task);
  // Runs a job on a blocking-pool thread (a new one when none is idle).
  // When that new thread cannot be started it throws std::system_error and
  // the job is dropped, never run.
  void spawn_blocking(std::function<void()> job);
  // Lets queued and running work finish, then joins every thread.
  void shutdown();
  size_t worker_count() const { return workers_.size(); }

 private:
  struct Pool {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    size_t idle = 0;
  };
  static void run_worker(Pool& pool);

  Pool tasks_;
  Pool blocking_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_threads_;
  std::mutex blocking_threads_mutex_;
  bool shut_down_ = false;
};

}  // namespace kivo::platform
