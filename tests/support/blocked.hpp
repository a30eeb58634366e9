// Ordering events between threads without sleeping: a test waits until
// another thread of this process is blocked in the kernel (a read, poll,
// join or lock that cannot go on), read from /proc. A thread that finishes
// instead (its `done` flag) ends the wait too, so a fault shows as a failed
// assertion, never as a hung test.
#pragma once

#include <sys/types.h>

#include <atomic>

namespace kivo::testing {

// The calling thread's id, to hand to the waiting thread.
pid_t this_thread_id();
// Waits until thread `tid` sleeps in a system call, or `done` is set.
// Returns true when it was seen blocked.
bool wait_until_blocked(pid_t tid, const std::atomic<bool>& done);

}  // namespace kivo::testing
