// The executable: start-up, the chosen mode, shut-down and the exit code.
// 0 success; 1 the mode's error, written to standard error with its causes;
// 101 an internal failure on the main thread, a bad runtime setting included.
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <optional>

#include "app/command.hpp"
#include "base/sqlite.hpp"
#include "platform/command_line.hpp"
#include "platform/files.hpp"
#include "platform/io.hpp"
#include "platform/runtime.hpp"
#include "platform/system.hpp"
#include "store/query_process.hpp"

namespace {

constexpr int kInternalFailure = 101;

int internal_failure(std::string_view what) {
  kivo::platform::write_standard_error(
      fmt::format("internal failure on the main thread: {}\n", what));
  return kInternalFailure;
}

// Everything from the runtime's start to its shut-down; the runtime is gone
// when this returns.
int run(int argc, char** argv) {
  using namespace kivo;
  auto workers = platform::worker_count_from_environment();
  if (!workers) return internal_failure(workers.error().message());
  std::optional<platform::Runtime> runtime;
  try {
    runtime.emplace(*workers);
  } catch (const std::exception& e) {
    return internal_failure(fmt::format("Failed building the Runtime: {}", e.what()));
  }

  int code = 0;
  std::optional<Error> error;
  try {
    auto args = platform::arguments_from(argc, argv);
    if (!args) throw InternalFailure(args.error().message());
    if (auto done = app::run_command(*runtime, *args); !done) error = done.error();
    if (std::fflush(stdout) != 0) throw InternalFailure("failed flushing stdout");
  } catch (const std::exception& e) {
    code = internal_failure(e.what());
  } catch (...) {
    code = internal_failure("an unknown exception");
  }
  runtime->shutdown();
  if (code == 0 && error) {
    platform::write_standard_error("Error: " + error->describe() + "\n");
    code = 1;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  kivo::platform::prepare_process();
  // Only the query sandbox caps SQLite's memory; everywhere else, counting it
  // would only make SQLite's threads wait on one another.
  const bool sandbox = argc == 2 && argv[1] == kivo::store::kQueryMode;
  kivo::sql::configure_process(sandbox ? kivo::sql::HeapCap::kPossible : kivo::sql::HeapCap::kNone);
  return run(argc, argv);
}
