// A group of tasks started on the runtime's workers or its blocking pool: it counts the tasks
// that have not ended and waits until none is left. A task counts from its
// spawn until it returns or throws, so a waiter never misses one. The group
// must outlive its tasks: wait() before it is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/runtime.hpp"

namespace kivo::platform {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `task` on the runtime's workers as one of this group.
  void spawn(Runtime& runtime, std::function<void()> task);
  // Runs `task` on the runtime's blocking pool as one of this group.
  void spawn_blocking(Runtime& runtime, std::function<void()> task);
  // Waits until every task of the group has ended.
  void wait();
  // How many tasks of the group have not ended.
  size_t running() const;

 private:
  void finished();
  void start(Runtime& runtime, std::function<void()> task, bool blocking);

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  size_t running_ = 0;  // guarded by mutex_
};

}  // namespace kivo::platform
