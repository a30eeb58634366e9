// Sandbox statements in a process of their own: this program started in its
// query mode, which reads requests from its standard input, runs each in the
// sandbox (store/sandbox) and streams back the column names, the rows (values,
// or a table's rendered rows) and SQLite's own error text. The parent kills
// the process once a statement's deadline has passed by kQueryMargin and
// answers SQLite's "interrupted", whatever the statement computes; the child
// caps its own memory, and a statement over the cap fails with an error that
// names it. A child that answered stays warm for the next statement. The
// request and answer format is written and read here alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "store/sandbox.hpp"

namespace kivo::store {

// The command-line word of the query mode.
inline constexpr std::string_view kQueryMode = "query-sandbox";
// How long past a statement's deadline its process may take to answer.
inline constexpr std::chrono::milliseconds kQueryMargin{1000};
// The memory SQLite may take in the query process, and the process's whole
// address space.
inline constexpr int64_t kQueryHeapBytes = int64_t{1} << 30;
inline constexpr uint64_t kQueryAddressBytes = uint64_t{3} << 30;

// Names the program that run_query and preview_query start; with nothing
// they run statements in the calling process. Set at start-up; idle
// processes of an earlier program are ended.
void set_query_program(std::optional<std::filesystem::path> program);
std::optional<std::filesystem::path> query_program();

// The parent's side: run_query, run_query_packed and preview_query in a
// query process.
Result<QueryResult> run_query_in_child(const std::filesystem::path& program,
                                       const std::filesystem::path& path, std::string_view sql,
                                       std::optional<uint64_t> row_cap, uint64_t seconds);
Result<> run_query_packed_in_child(const std::filesystem::path& program,
                                   const std::filesystem::path& path, std::string_view sql,
                                   std::optional<uint64_t> row_cap, uint64_t seconds,
                                   PackedResult& result, const PackedResult::Sealed& sealed);
Result<QueryPreview> preview_query_in_child(const std::filesystem::path& program,
                                            const std::filesystem::path& path, std::string_view sql,
                                            std::optional<uint64_t> row_cap, uint64_t seconds);

// The query mode's body: caps this process's memory, then answers requests
// from `in_fd` on `out_fd` until its input ends (success) or cannot be read.
Result<> serve_query_requests(int in_fd, int out_fd);

}  // namespace kivo::store
