// The query sandbox: one read-only statement on one database file, with no
// attached databases, a deadline and an optional row cap; plus the text forms
// of results.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace kivo::store {

// The cell type is SQLite's own; these names stay for the store's callers.
using sql::Blob;
using sql::SqlValue;

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
  bool truncated = false;  // a row existed beyond the cap
};

// Opens `path` read-only, without attach rights, with a deadline `seconds`
// from now after which running statements are interrupted.
Result<sql::Database> open_read_only(const std::filesystem::path& path, uint64_t seconds);
// Runs one reading statement under the sandbox's rules.
Result<QueryResult> run_query(const std::filesystem::path& path, std::string_view sql,
                              std::optional<uint64_t> row_cap, uint64_t seconds);

std::string value_to_text(const SqlValue& value);
// Shortest round-trip decimal form of a double, never with an exponent.
std::string real_to_text(double value);
std::string render_table(const QueryResult& result);
using sql::quote_identifier;

}  // namespace kivo::store
