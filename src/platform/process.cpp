/*
 * Starts a program with posix_spawn, sends each standard stream to the parent's own stream, the
 * null device or a pipe, and then drives those pipes from the parent. A Child holds the pid, the
 * parent's ends of the pipes, input still to write and output read so far. feed_input writes as
 * much as the pipe has room for, drain_pipes reads what is there without blocking, and read_pipes
 * polls for either. The waiting calls loop over short polls, so output keeps being read while
 * try_reap checks for the end. Once the status is known, whether by try_reap or kill, the pipes
 * are drained and closed.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

// The parent's environment: copied by child_environment, and passed to the child unchanged when no
// changes are asked.
extern char** environ;

namespace kivo::platform {

namespace {

// How often a waiting parent looks whether the child has ended.
constexpr int kPollMilliseconds = 20;

// The posix_spawn functions return their error code instead of setting errno, so the code is
// passed in; after pipe2 callers pass errno.
std::unexpected<Error> system_error(int code) {
  return fail(std::strerror(code));
}

// Sets `fd` to -1, so closing it a second time (from the destructor after try_reap, say) does
// nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the spawn attributes and file actions for the length of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// The parent's end and the child's end of one output pipe.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

// Adds the file action for one stream `target` (0, 1 or 2). Pipe ends are created close-on-exec,
// so in the child only the copy made by dup2 onto `target` stays open. On any later failure in
// spawn, the Pipe destructor closes both ends.
Result<> route_stream(SpawnSetup& setup, Stream how, int target, Pipe& pipe) {
  switch (how) {
    case Stream::Inherit:
      return {};
    case Stream::Null: {
      int rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                target == 0 ? O_RDONLY : O_WRONLY, 0);
      if (rc != 0) return system_error(rc);
      return {};
    }
    case Stream::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return system_error(errno);
      pipe.read = fds[0];
      pipe.write = fds[1];
      // The parent's end never blocks: it drains what is left after the
      // child's end without waiting for a grandchild that might keep the pipe
      // open, and feeds input only as far as the pipe has room.
      const bool input = target == 0;
      ::fcntl(input ? pipe.write : pipe.read, F_SETFL, O_NONBLOCK);
      // The child reads its input from the read end and writes its output into the write end.
      int rc =
          posix_spawn_file_actions_adddup2(&setup.actions, input ? pipe.read : pipe.write, target);
      if (rc != 0) return system_error(rc);
      return {};
    }
  }
  return {};
}

// The parent's environment with `changes` applied, as "NAME=value" entries.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  // The prefix includes '=', so a change to "PATH" removes "PATH=..." but not "PATHX=...". When a
  // name appears twice in `changes`, the later one wins: ("A","1") then ("A",nullopt) leaves no A.
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& e) { return e.starts_with(prefix); });
    if (value) entries.push_back(prefix + *value);
  }
  return entries;
}

// The pointers point into `strings`, which must stay alive and unresized while they are used; the
// trailing nullptr ends the argv or envp list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A status that is neither an exit nor a signal leaves `code` empty and `signal` 0.
ExitStatus status_from(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace

Result<Child> Child::spawn(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const SpawnOptions& options) {
  SpawnSetup setup;
  Pipe input, output, error_output;
  if (auto ok = route_stream(setup, options.input, 0, input); !ok)
    return std::unexpected(ok.error());
  if (auto ok = route_stream(setup, options.output, 1, output); !ok)
    return std::unexpected(ok.error());
  if (auto ok = route_stream(setup, options.error, 2, error_output); !ok) {
    return std::unexpected(ok.error());
  }
  // The child starts with default signal handling and no blocked signals,
  // whatever this process changed for itself (it ignores SIGPIPE).
  sigset_t defaults, mask;
  // SIGPIPE goes back to its default action in the child, and the empty mask blocks no signal
  // there.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &mask);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (options.working_folder) {
    // This only records the change of folder; a missing folder makes posix_spawn itself fail.
    int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_folder->c_str());
    if (rc != 0) return system_error(rc);
  }

  std::string path = program.native();
  std::vector<std::string> strings;
  strings.reserve(args.size() + 1);
  // argv[0] is the program path exactly as given.
  strings.push_back(path);
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(strings);
  std::vector<std::string> environment = child_environment(options.environment);
  std::vector<char*> envp = pointers(environment);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(),
                         options.environment.empty() ? environ : envp.data());
  if (rc != 0) return system_error(rc);
  // The parent closes the child's ends; otherwise its own copy of an output pipe's write end would
  // keep that pipe from ever reaching end of file.
  close_fd(input.read);
  close_fd(output.write);
  close_fd(error_output.write);
  // std::exchange leaves -1 in each Pipe, so their destructors do not close the descriptors now
  // owned by the Child.
  Child child(pid, std::exchange(input.write, -1), std::exchange(output.read, -1),
              std::exchange(error_output.read, -1),
              options.input == Stream::Pipe ? options.input_bytes : std::string(),
              options.keep_input_open);
  // This first feed writes only what fits in the pipe; the rest is written while the child is
  // waited for.
  child.feed_input();
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      input_fd_(other.input_fd_),
      output_fd_(other.output_fd_),
      error_fd_(other.error_fd_),
      input_(std::move(other.input_)),
      input_written_(other.input_written_),
      keep_input_open_(other.keep_input_open_),
      input_error_(other.input_error_),
      status_(other.status_),
      output_(std::move(other.output_)),
      error_output_(std::move(other.error_output_)) {
  // With pid -1 the moved-from object's destructor neither kills nor closes anything.
  other.pid_ = -1;
  other.input_fd_ = -1;
  other.output_fd_ = -1;
  other.error_fd_ = -1;
}

Child::~Child() {
  if (pid_ > 0 && !status_) kill();
  close_pipes();
}

// Returns on EAGAIN with the descriptor still open, so a later poll for room can retry. Any other
// error, EPIPE included since SIGPIPE is ignored, is recorded and closes the pipe, dropping what
// is left. When everything has been written, the buffer is reset.
void Child::feed_input() {
  while (input_fd_ >= 0) {
    if (input_written_ == input_.size()) {
      input_.clear();
      input_written_ = 0;
      if (!keep_input_open_) close_fd(input_fd_);  // the child sees the end of its input
      return;
    }
    ssize_t n = ::write(input_fd_, input_.data() + input_written_, input_.size() - input_written_);
    if (n >= 0) {
      input_written_ += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      // Full for now, or the child stopped reading (EPIPE): the rest is dropped.
      if (errno != EAGAIN) {
        input_error_ = errno;
        close_fd(input_fd_);
      }
      return;
    }
  }
}

Result<> Child::write_input(std::string_view bytes) {
  // The recorded errno is reported when one exists, otherwise EPIPE for input that is already
  // closed.
  if (input_fd_ < 0) return system_error(input_error_ != 0 ? input_error_ : EPIPE);
  input_.append(bytes);
  feed_input();
  while (input_fd_ >= 0 && !input_.empty()) read_pipes(kPollMilliseconds);
  if (!input_.empty()) return system_error(input_error_ != 0 ? input_error_ : EPIPE);
  return {};
}

void Child::close_input() {
  input_.clear();
  input_written_ = 0;
  close_fd(input_fd_);
}

bool Child::read_output_for(std::chrono::milliseconds limit) {
  // Counts both streams, so new bytes on either one return true.
  const size_t before = output_.size() + error_output_.size();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    drain_pipes();
    if (output_.size() + error_output_.size() != before) return true;
    if (output_fd_ < 0 && error_fd_ < 0) return true;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2];
    int n = 0;
    for (int fd : {output_fd_, error_fd_}) {
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    }
    // Clamped to fit poll's int timeout; the result of poll matters only as an error, since the
    // next round drains again.
    const int timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) return false;
  }
}

void Child::read_pipes(int timeout_ms) {
  pollfd fds[3];
  int n = 0;
  // Input waits for room only while some is left to write.
  if (input_fd_ >= 0 && input_written_ < input_.size()) fds[n++] = {input_fd_, POLLOUT, 0};
  for (int fd : {output_fd_, error_fd_}) {
    if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
  }
  // With nothing to poll, it sleeps instead, so the callers' loops do not spin.
  if (n == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  // A timeout or an error returns without any reading or writing.
  if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  feed_input();
  drain_pipes();
}

// Reads each stream until EAGAIN. End of file or an error closes that pipe, so later polls skip
// it.
void Child::drain_pipes() {
  for (auto [fd, text] :
       {std::pair{&output_fd_, &output_}, std::pair{&error_fd_, &error_output_}}) {
    char buffer[65536];
    while (*fd >= 0) {
      ssize_t n = ::read(*fd, buffer, sizeof buffer);
      if (n > 0) {
        text->append(buffer, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n == 0 || errno != EAGAIN) close_fd(*fd);  // end of file or a broken pipe
        break;
      }
    }
  }
}

void Child::close_pipes() {
  close_fd(input_fd_);
  close_fd(output_fd_);
  close_fd(error_fd_);
}

bool Child::try_reap() {
  if (status_) return true;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // 0 means the child is still running.
  if (r == 0) return false;
  // r < 0 (ECHILD) means the child was reaped elsewhere: its status is lost.
  status_ = r == pid_ ? status_from(raw) : ExitStatus{};
  // Drains after reaping, so output written just before the exit is kept.
  drain_pipes();
  close_pipes();
  return true;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) throw InternalFailure("waiting for a child that was moved away");
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!try_reap()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each round waits at most 20 ms, so the end is seen soon: a 50 ms limit gives rounds of 20,
    // 20 and 10 ms.
    read_pipes(static_cast<int>(std::min<int64_t>(left.count(), kPollMilliseconds)));
  }
  return status_;
}

ExitStatus Child::wait() {
  while (true) {
    // wait_for returns nothing only when its hour passes, so the loop simply starts another hour.
    if (auto status = wait_for(std::chrono::hours(1))) return *status;
  }
}

ExitStatus Child::kill() {
  if (pid_ <= 0) throw InternalFailure("killing a child that was moved away");
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    pid_t r;
    do {
      // A blocking wait, as SIGKILL cannot be caught or ignored.
      r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    // If the child was already reaped elsewhere, the status is an empty ExitStatus.
    status_ = r == pid_ ? status_from(raw) : ExitStatus{};
    drain_pipes();
    close_pipes();
  }
  return *status_;
}

}  // namespace kivo::platform
