// Reading and writing an open descriptor: the one loop every stream of the
// program goes through. A descriptor that another process left non-blocking
// is waited on (poll) when it is momentarily full or empty, never taken for
// an error or for the end; an interrupted call is repeated. Errors are the
// system's description (strerror). Writing to a closed pipe is an error, not
// a signal, once prepare_process() has run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kivo::platform {

// The standard streams of this process.
inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Writes all of `bytes`.
Result<> write_all(int fd, std::string_view bytes);
// Reads up to `size` bytes into `buffer`, waiting until at least one is
// there; 0 at the end of the stream.
Result<size_t> read_some(int fd, char* buffer, size_t size);
// Appends everything up to the end of the stream to `out`.
Result<> read_all(int fd, std::string& out);

// Asks the system for a buffer of `bytes` in the pipe `fd` writes to or reads
// from, so that a writer of large pieces waits less on its reader. Only
// advice: the system may grant less, and where it refuses, or `fd` is no
// pipe, nothing changes.
void widen_pipe(int fd, size_t bytes);

// All of `bytes` to standard output.
Result<> write_standard_output(std::string_view bytes);
// All of `bytes` to standard error; a failure is ignored, as there is
// nowhere left to report it.
void write_standard_error(std::string_view bytes);

}  // namespace kivo::platform
