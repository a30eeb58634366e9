/*
 * Answers the two SQL tools against a dataset's replica database. data_query opens the dataset,
 * rewrites the values in the caller's SQL through the shared lookup budget, and runs the result
 * with a row cap and a deadline. data_schema describes the dataset as each user table's CREATE
 * statement with a few sample rows, then lists the pseudonymized columns.
 */
#include "server/query_tools.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "server/tool_support.hpp"
#include "store/dataset_files.hpp"
#include "store/meta.hpp"
#include "store/render.hpp"
#include "store/sandbox.hpp"

namespace kivo::server {

namespace {

// Row cap and deadline for data_query; the schema sample gets its own shorter deadline and row
// count.
constexpr uint64_t kQueryRows = 20;
constexpr uint64_t kQuerySeconds = 60;
constexpr uint64_t kSchemaSeconds = 10;
constexpr uint64_t kSampleRows = 2;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

std::vector<std::string> qualified_column_names(const std::vector<store::Column>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const store::Column& c : columns) names.push_back(fmt::format("{}.{}", c.table, c.column));
  return names;
}

}  // namespace

ToolAnswer data_query(DataServer& server, const QueryParams& params) {
  auto folder = open_dataset(params.dataset);
  if (!folder) return folder.error();
  auto sql = rewrite_query_values(*server.lookups_left, *folder, params.sql);
  if (!sql) return sql.error();
  // The preview reads at most kQueryRows rows and marks the result truncated when more existed.
  auto result = store::preview_query(store::replica_path(*folder), *sql, kQueryRows, kQuerySeconds);
  // A failing statement becomes a tool result flagged as an error, not an RPC error, unlike
  // dataset and rewrite failures above.
  if (!result) return CallToolResult{fmt::format("Error: {}", result.error().message()), true};
  // With truncation this reads, for example, "20 rows (first 20 shown):" followed by the rendered
  // table.
  return CallToolResult{
      fmt::format("{} rows{}:\n{}", result->rows.size(),
                  result->truncated ? fmt::format(" (first {} shown)", kQueryRows) : "",
                  store::render_preview(*result)),
      false};
}

ToolAnswer data_schema(DataServer&, const DatasetParams& params) {
  auto folder = open_dataset(params.dataset);
  if (!folder) return folder.error();
  auto meta = store::load_meta(*folder);
  if (!meta) return internal_error(meta.error());
  const Path replica = store::replica_path(*folder);
  // Stays open, with its own deadline, until the answer is built.
  auto db = store::open_read_only(replica, kSchemaSeconds);
  if (!db) return internal_error(db.error());
  auto tables = sql::list_user_tables(*db);
  if (!tables) return internal_error(tables.error());

  std::vector<std::string> parts;
  for (const sql::TableEntry& table : *tables) {
    parts.push_back(table.sql + ";");
    // No row cap is passed here; the LIMIT in the statement bounds the sample, and the table name
    // is quoted as an identifier.
    auto sample = store::preview_query(
        replica,
        fmt::format("SELECT * FROM {} LIMIT {}", sql::quote_identifier(table.name), kSampleRows),
        std::nullopt, kSchemaSeconds);
    // Any one failing sample fails the whole schema answer.
    if (!sample) return internal_error(sample.error());
    parts.push_back(
        fmt::format("-- sample rows of {}:\n{}\n", table.name, store::render_preview(*sample)));
  }
  const std::vector<std::string> pseudonymized = qualified_column_names(meta->identifiers);
  // An empty identifier list prints "none".
  parts.push_back(fmt::format("Pseudonymized columns (tokens instead of real values): {}",
                              pseudonymized.empty() ? "none" : join(pseudonymized, ", ")));
  return CallToolResult{join(parts, "\n"), false};
}

}  // namespace kivo::server
