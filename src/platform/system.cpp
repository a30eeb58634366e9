#include "platform/system.hpp"

#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace kivo::platform {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string local_time(const char* format) {
  return local_time(format, std::chrono::system_clock::now());
}

std::string local_time(const char* format, std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

size_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<size_t>(CPU_COUNT(&set));
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<size_t>(n);
  return std::thread::hardware_concurrency();
}

LargeMemory allocate_large(size_t bytes) {
  constexpr size_t kHugePage = size_t{2} << 20;
  void* memory = nullptr;
  if (bytes < kHugePage) {
    memory = std::malloc(std::max<size_t>(bytes, 1));
  } else {
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    memory = std::aligned_alloc(kHugePage, rounded);
    // Only advice: without huge pages the memory serves as well.
    if (memory) ::madvise(memory, rounded, MADV_HUGEPAGE);
  }
  if (!memory) throw std::bad_alloc();
  return LargeMemory(memory);
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::filesystem::path temp_folder() {
  std::error_code ec;
  auto path = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : path;
}

long process_id() {
  return static_cast<long>(::getpid());
}

void prepare_process() {
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
}

void reuse_freed_memory() {
  // Setting either turns off the allocator's own moving thresholds.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // One heap for every thread: each further arena would keep freed memory of
  // its own, and the worker threads of later calls land on other arenas than
  // the blocks of earlier calls sit in (a warm server grew by 40-90 MB per
  // export so).
  ::mallopt(M_ARENA_MAX, 1);
}

void return_large_blocks() {
  // Setting it turns off the allocator's own moving threshold.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

Result<> limit_address_space(uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  (void)bytes;
  return {};
#else
  // A lower limit the process was started with stays: raising the hard
  // limit is refused to an unprivileged process.
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return fail(std::strerror(errno));
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, bytes);
  limit.rlim_max = std::min<rlim_t>(limit.rlim_max, bytes);
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return fail(std::strerror(errno));
  return {};
#endif
}

void exit_when_hung_up(int fd) {
  std::thread([fd] {
    // No events asked: poll wakes only for a hang-up or an error.
    pollfd watched{fd, 0, 0};
    while (true) {
      if (::poll(&watched, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) ::_exit(0);
    }
  }).detach();
}

}  // namespace kivo::platform
