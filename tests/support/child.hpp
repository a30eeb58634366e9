// Runs a program as a child process for tests: feeds its standard input,
// collects standard output and error, and reports how it ended.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::testing {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string input;              // written to standard input, which is then closed
  // Environment changes over the test's own environment: a value sets the
  // variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::string> cwd;
  double timeout_seconds = 120;
};

struct ChildResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

ChildResult run_child(const ChildOptions& options);

// The kivo-data executable under test.
std::string kivo_data_exe();

}  // namespace kivo::testing
