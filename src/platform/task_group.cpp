/*
 * Both spawn forms go through start, which raises the count under the mutex before the runtime
 * gets the task, and wraps the task so that its end lowers the count and wakes waiters once it
 * reaches zero.
 */
#include "platform/task_group.hpp"

#include <utility>

namespace kivo::platform {

void TaskGroup::spawn(Runtime& runtime, std::function<void()> task) {
  start(runtime, std::move(task), false);
}

void TaskGroup::spawn_blocking(Runtime& runtime, std::function<void()> task) {
  start(runtime, std::move(task), true);
}

void TaskGroup::start(Runtime& runtime, std::function<void()> task, bool blocking) {
  {
    std::lock_guard lock(mutex_);
    // Raised before the runtime sees the task, so a wait() begun right after spawn cannot return
    // early.
    ++running_;
  }
  // Ends the count however the task ends, a throw included.
  struct Finished {
    TaskGroup& group;
    ~Finished() { group.finished(); }
  };
  try {
    auto counted = [this, task = std::move(task)] {
      Finished finished{*this};
      task();
    };
    if (blocking)
      runtime.spawn_blocking(std::move(counted));
    else
      runtime.spawn(std::move(counted));
  } catch (...) {
    // The runtime did not take the wrapper, which will never run, so its count is lowered here.
    finished();
    throw;
  }
}

void TaskGroup::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void TaskGroup::finished() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

}  // namespace kivo::platform
