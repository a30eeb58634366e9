/*
 * Runs a program as a child process with piped standard input, output and error, feeds it the
 * given input bytes, waits up to a timeout and kills it if it is still running, then returns its
 * exit code, signal and captured output.
 */
#include "support/child.hpp"

#include <chrono>
#include <stdexcept>

#include "platform/process.hpp"

namespace kivo::testing {

std::string kivo_data_exe() {
  return KIVO_DATA_EXE;
}

ChildResult run_child(const ChildOptions& options) {
  // argv[0] names the program and the rest become its arguments, so an empty argv has nothing to
  // run.
  if (options.argv.empty()) throw std::invalid_argument("run_child needs a program");
  platform::SpawnOptions spawn;
  spawn.input = platform::Stream::Pipe;
  spawn.input_bytes = options.input;
  spawn.output = platform::Stream::Pipe;
  spawn.error = platform::Stream::Pipe;
  spawn.environment = options.env;
  if (options.cwd) spawn.working_folder = *options.cwd;
  auto child = platform::Child::spawn(
      options.argv[0], std::vector<std::string>(options.argv.begin() + 1, options.argv.end()),
      spawn);
  if (!child) throw std::runtime_error("spawn failed: " + child.error().message());

  ChildResult result;
  // The timeout is truncated to whole milliseconds; for example, 2.5 seconds becomes 2500 ms.
  const auto limit = std::chrono::milliseconds(static_cast<long>(options.timeout_seconds * 1000));
  std::optional<platform::ExitStatus> status = child->wait_for(limit);
  if (!status) {
    result.timed_out = true;
    status = child->kill();
  }
  // With no exit code, for example when a signal ended the child, this is -1.
  result.exit_code = status->code.value_or(-1);
  result.signal = status->signal;
  result.out = child->output();
  result.err = child->error_output();
  return result;
}

}  // namespace kivo::testing
