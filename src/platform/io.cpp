/*
 * Moves bytes through raw descriptors, whether they block or not. A read or write that would block
 * waits in poll until the descriptor is ready and then tries again, and an interrupted call is
 * simply retried. read_all builds on read_some, and the standard-stream writers build on
 * write_all.
 */
#include "platform/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace kivo::platform {

namespace {

std::unexpected<Error> system_error(int code = errno) {
  return fail(std::strerror(code));
}

bool would_block(int code) {
  return code == EAGAIN || code == EWOULDBLOCK;
}

// Waits until `fd` is ready for `events`; a failed poll is left to the next
// read or write to report.
void wait_ready(int fd, short events) {
  pollfd ready{fd, events, 0};
  // A timeout of -1 waits without limit; only EINTR repeats the poll.
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

void widen_pipe(int fd, size_t bytes) {
  // A size beyond int cannot be passed to fcntl and is ignored, as is any failure of fcntl itself.
  if (bytes > static_cast<size_t>(std::numeric_limits<int>::max())) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}

Result<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) {
        wait_ready(fd, POLLOUT);
        continue;
      }
      return system_error();
    }
    // A partial write drops only the bytes written and loops for the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> read_some(int fd, char* buffer, size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (!would_block(errno)) return system_error();
    wait_ready(fd, POLLIN);
  }
}

Result<> read_all(int fd, std::string& out) {
  char buffer[64 * 1024];
  while (true) {
    auto n = read_some(fd, buffer, sizeof buffer);
    // On failure, out keeps the bytes appended before it.
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
    out.append(buffer, *n);
  }
}

Result<> write_standard_output(std::string_view bytes) {
  return write_all(kStandardOutput, bytes);
}

void write_standard_error(std::string_view bytes) {
  (void)write_all(kStandardError, bytes);
}

}  // namespace kivo::platform
