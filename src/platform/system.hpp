// What the program asks of the operating system besides files: environment,
// clocks, local time, processors, its own executable and the temp folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kivo::platform {

// The variable's value as bytes, or nothing when it is not set (an empty
// value counts as set).
std::optional<std::string> env(const char* name);

// Local date and time (the system's time zone) formatted with strftime.
// `at` defaults to now.
std::string local_time(const char* format);
std::string local_time(const char* format, std::chrono::system_clock::time_point at);

// Processors this process may run on (its affinity), else the processors the
// system reports online, or 0 when it reports none.
size_t processor_count();
// Memory for a large array, freed by std::free. From 2 MiB on it is aligned
// to 2 MiB and asks for huge pages, so that its first touch faults once per
// 2 MiB rather than once per page. Throws std::bad_alloc when none is left.
struct FreeMemory {
  void operator()(void* memory) const { std::free(memory); }
};
using LargeMemory = std::unique_ptr<void, FreeMemory>;
LargeMemory allocate_large(size_t bytes);
// Path of the running executable, when it can be found.
std::optional<std::filesystem::path> executable_path();
std::filesystem::path temp_folder();
long process_id();

// Settings of the whole process, made once at start-up: every file and folder
// it creates from then on is private to the user (permissions 0600 and 0700;
// existing ones are left as they are), and a write to a closed pipe fails
// with an error instead of ending the process.
void prepare_process();

// Lets the heap serve and keep blocks of up to 64 MiB, and keep up to 256
// MiB of freed memory, for a process that builds and drops buffers of tens
// of megabytes on every call: they are reused instead of being mapped and
// faulted in afresh each time. All threads share one heap, so that the memory
// kept stays below the process's peak.
void reuse_freed_memory();

// Gives every block of 1 MiB or more a mapping of its own, returned to the
// system as soon as it is freed, for a process that builds and drops many
// large buffers once each: the heap would otherwise raise its own threshold
// to 32 MiB after the first such block is freed and keep what later ones
// leave behind (a fifth of an import's peak).
void return_large_blocks();

// Caps this process's address space at `bytes`, so that an allocation past
// it fails instead of taking the computer's memory; a lower limit the process
// already has (soft or hard) is kept. A build with the address
// sanitizer, which reserves far more address space than it uses, stays
// uncapped.
Result<> limit_address_space(uint64_t bytes);
// Ends this process at once, whatever it is doing, when `fd` (the read end of
// a pipe) hangs up: its writer, the parent, has gone.
void exit_when_hung_up(int fd);

}  // namespace kivo::platform
