// Child processes: a program started from an argument list (never through a
// shell), optionally fed its standard input and read through pipes, waited
// for with a time limit, and killed. Every child is reaped: a Child that is
// dropped while its process still runs kills it and waits for it. Feeding a
// child that stopped reading relies on SIGPIPE being ignored (prepare_process).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kivo::platform {

// Where a child's standard stream goes.
enum class Stream {
  Inherit,  // the parent's own stream
  Null,     // the null device
  Pipe,     // fed or read by the parent
};

struct SpawnOptions {
  Stream input = Stream::Null;
  Stream output = Stream::Pipe;
  Stream error = Stream::Inherit;
  // With input Stream::Pipe: written to the child's standard input while it
  // is waited for, which is then closed unless `keep_input_open` (then more
  // is written with write_input, and close_input ends it).
  std::string input_bytes;
  bool keep_input_open = false;
  // Changes to the parent's environment: a value sets the variable, nullopt
  // removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // The child's working folder; the parent's when absent.
  std::optional<std::filesystem::path> working_folder;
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
  // Starts `program` with `args` after its own name (argv[0] is `program`).
  // The error is the system's description of why it could not start (a
  // missing program or working folder included).
  static Result<Child> spawn(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const SpawnOptions& options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  // Waits at most `limit` for the child to end, feeding its input and
  // reading its piped output meanwhile (so a chatty child never blocks on a
  // full pipe). Nothing when the limit passed first; the child then still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Waits for the end however long it takes.
  ExitStatus wait();
  // Kills the child (if it still runs) and reaps it.
  ExitStatus kill();

  // For a child that serves requests: writes `bytes` to its piped input,
  // waiting for room as long as it takes while reading its output (so a
  // child answering an earlier request never blocks on a full pipe). The
  // error is the system's ("Broken pipe" once the child stopped reading).
  Result<> write_input(std::string_view bytes);
  // Ends the child's input (it reads the end of its stream).
  void close_input();
  // Waits at most `limit` for more piped output; true when some arrived or
  // both output streams ended, false when the limit passed first.
  bool read_output_for(std::chrono::milliseconds limit);
  // Hands over the standard output read so far and forgets it.
  std::string take_output() { return std::exchange(output_, {}); }

  // What the child wrote to its piped standard output and error so far.
  const std::string& output() const { return output_; }
  const std::string& error_output() const { return error_output_; }
  pid_t id() const { return pid_; }

 private:
  Child(pid_t pid, int input_fd, int output_fd, int error_fd, std::string input,
        bool keep_input_open)
      : pid_(pid),
        input_fd_(input_fd),
        output_fd_(output_fd),
        error_fd_(error_fd),
        input_(std::move(input)),
        keep_input_open_(keep_input_open) {}
  // Feeds the input pipe and reads what the output pipes hold now, waiting
  // at most `timeout_ms` for one of them to be ready.
  void read_pipes(int timeout_ms);
  void feed_input();
  // Reads what is left once the child has ended, without waiting for a
  // grandchild that may hold the pipe open.
  void drain_pipes();
  void close_pipes();
  // Reaps the child if it has ended.
  bool try_reap();

  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int error_fd_ = -1;
  std::string input_;
  size_t input_written_ = 0;
  bool keep_input_open_ = false;
  int input_error_ = 0;  // why feeding the input stopped early
  std::optional<ExitStatus> status_;
  std::string output_;
  std::string error_output_;
};

}  // namespace kivo::platform
