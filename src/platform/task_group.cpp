#include "platform/task_group.hpp"

#include <utility>

namespace kivo::platform {

void TaskGroup::spawn(Runtime& runtime, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // Ends the count however the task ends, a throw included.
  struct Finished {
    TaskGroup& group;
    ~Finished() { group.finished(); }
  };
  try {
    runtime.spawn([this, task = std::move(task)] {
      Finished finished{*this};
      task();
    });
  } catch (...) {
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
