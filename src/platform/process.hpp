// Child processes: a program started from an argument list (never through a
// shell), its standard output optionally read through a pipe, waited for
// with a time limit, and killed. Every child is reaped: a Child that is
// dropped while its process still runs kills it and waits for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kivo::platform {

// Where a child's standard stream goes.
enum class Stream {
  Inherit,  // the parent's own stream
  Null,     // the null device
  Pipe,     // read by the parent (output streams only)
};

struct SpawnOptions {
  Stream input = Stream::Null;
  Stream output = Stream::Pipe;
  Stream error = Stream::Inherit;
};

// How a child ended: an exit code, or the signal that ended it (neither
// when its end could not be learnt).
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

class Child {
 public:
  // Starts `program` with `args` after its own name (argv[0] is `program`),
  // in the parent's environment and working folder. The error is the
  // system's description of why it could not start (a missing program
  // included).
  static Result<Child> spawn(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const SpawnOptions& options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  // Waits at most `limit` for the child to end, reading its piped output
  // meanwhile (so a chatty child never blocks on a full pipe). Nothing when
  // the limit passed first; the child then still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Waits for the end however long it takes.
  ExitStatus wait();
  // Kills the child (if it still runs) and reaps it.
  ExitStatus kill();

  // What the child wrote to its piped standard output and error so far.
  const std::string& output() const { return output_; }
  const std::string& error_output() const { return error_output_; }
  pid_t id() const { return pid_; }

 private:
  Child(pid_t pid, int output_fd, int error_fd)
      : pid_(pid), output_fd_(output_fd), error_fd_(error_fd) {}
  // Reads what the pipes hold now, waiting at most `timeout_ms` for data.
  void read_pipes(int timeout_ms);
  // Reads what is left once the child has ended, without waiting for a
  // grandchild that may hold the pipe open.
  void drain_pipes();
  void close_pipes();
  // Reaps the child if it has ended.
  bool try_reap();

  pid_t pid_ = -1;
  int output_fd_ = -1;
  int error_fd_ = -1;
  std::optional<ExitStatus> status_;
  std::string output_;
  std::string error_output_;
};

}  // namespace kivo::platform
