#include "support/blocked.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace kivo::testing {

pid_t this_thread_id() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

namespace {

// The state letter of /proc/self/task/TID/stat ("R", "S", "D" ...), read
// after the command name, which may hold spaces and parentheses.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream text;
  text << stat.rdbuf();
  const std::string line = text.str();
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

}  // namespace

bool wait_until_blocked(pid_t tid, const std::atomic<bool>& done) {
  // Two readings in a row: a thread only passing through a short sleep
  // (a page fault, a lock held a moment) is not taken for a blocked one.
  int seen = 0;
  while (!done) {
    const char state = thread_state(tid);
    seen = (state == 'S' || state == 'D') ? seen + 1 : 0;
    if (seen >= 2) return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace kivo::testing
