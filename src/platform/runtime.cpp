#include "platform/runtime.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <exception>

#include "base/unicode.hpp"
#include "platform/system.hpp"

namespace kivo::platform {

Result<size_t> parse_worker_count(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto bad = [&](std::string_view fault) {
    return fail(fmt::format("{} must be a positive integer, got \"{}\": {}", kWorkerThreadsSetting,
                            value, fault));
  };
  if (digits.empty()) return bad("cannot parse integer from empty string");
  for (char c : digits) {
    if (c < '0' || c > '9') return bad("invalid digit found in string");
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range) return bad("number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return bad("invalid digit found in string");
  }
  if (n == 0) return bad("number would be zero for non-zero type");
  if (n > SIZE_MAX) return bad("number too large to fit in target type");
  return static_cast<size_t>(n);
}

Result<size_t> worker_count_from_environment() {
  if (auto value = env(kWorkerThreadsSetting)) {
    if (!utf8::valid(*value)) {
      return fail(fmt::format("{} must be valid Unicode text, got {:?}", kWorkerThreadsSetting,
                              utf8::lossy(*value)));
    }
    return parse_worker_count(*value);
  }
  size_t n = processor_count();
  return n == 0 ? 1 : n;
}

namespace {

void run_guarded(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "internal failure in a task: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "internal failure in a task\n");
  }
}

}  // namespace

void Runtime::run_worker(Pool& pool) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(pool.mutex);
      ++pool.idle;
      pool.ready.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
      --pool.idle;
      if (pool.queue.empty()) return;  // stopping, and nothing left to run
      job = std::move(pool.queue.front());
      pool.queue.pop_front();
    }
    run_guarded(job);
  }
}

Runtime::Runtime(size_t workers) {
  try {
    workers_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { run_worker(tasks_); });
  } catch (...) {
    // The threads already started must be joined before the members go,
    // else their destructors end the process.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_.mutex);
    tasks_.queue.push_back(std::move(task));
  }
  tasks_.ready.notify_one();
}

void Runtime::spawn_blocking(std::function<void()> job) {
  {
    std::lock_guard lock(blocking_.mutex);
    blocking_.queue.push_back(std::move(job));
    std::lock_guard threads(blocking_threads_mutex_);
    if (blocking_.idle < blocking_.queue.size() && blocking_threads_.size() < kMaxBlockingThreads) {
      try {
        blocking_threads_.emplace_back([this] { run_worker(blocking_); });
      } catch (...) {
        // The caller learns that the job was refused, so no thread may
        // take it up later: it leaves the queue with the error.
        blocking_.queue.pop_back();
        throw;
      }
    }
  }
  blocking_.ready.notify_one();
}

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  auto stop = [](Pool& pool) {
    {
      std::lock_guard lock(pool.mutex);
      pool.stopping = true;
    }
    pool.ready.notify_all();
  };
  // Tasks first: while they finish they may still hand work to the blocking pool.
  stop(tasks_);
  for (auto& t : workers_) t.join();
  stop(blocking_);
  // A blocking job may start another; join until no thread is left. The
  // threads are joined outside the lock that spawn_blocking takes.
  while (true) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(blocking_threads_mutex_);
      threads.swap(blocking_threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
}

}  // namespace kivo::platform
