/*
 * Answers three tools from the prepared datasets on disk. data_sources lists the ready datasets as
 * pretty JSON, one entry each. data_similar runs the similarity search under the process's
 * LookupBudget lock and turns its outcome into text. data_export rewrites the query's values
 * against the same budget, writes the export and names only the file. Failures the user can act on
 * come back as a CallToolResult with is_error set; a poisoned lock and internal failures come back
 * as RpcError.
 */
#include "server/lookup_tools.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "platform/files.hpp"
#include "server/tool_support.hpp"
#include "store/dataset.hpp"
#include "store/export.hpp"
#include "store/meta.hpp"
#include "store/similar.hpp"

namespace kivo::server {

namespace {

constexpr std::string_view kNoDataset =
    "No dataset is prepared. The user can add one in Kivo: Data, Add files, Prepare.";
constexpr std::string_view kRefused =
    "Refused: give at least 3 letters or digits in a row from what the user wrote, or a token; "
    "text lookups per session are limited.";

// The prepared datasets, newest first; a data folder that cannot be listed
// holds none.
std::vector<store::Meta> ready_datasets() {
  const Path folder = store::data_folder();
  auto entries = platform::list_folder(folder);
  if (!entries) return {};
  std::vector<store::Meta> all = store::list_datasets(folder, *entries);
  // Stable: records equal under the order keep the listing's order.
  std::stable_sort(all.begin(), all.end(), store::dataset_order);
  std::vector<store::Meta> ready;
  for (store::Meta& meta : all) {
    // Datasets not yet ready are dropped after sorting, so the order still holds among the ready
    // ones.
    if (meta.ready) ready.push_back(std::move(meta));
  }
  return ready;
}

// json::Value sorts its keys, which gives the answer's key order.
json::Value source_entry(const store::Meta& meta) {
  json::Value pseudonymized = json::Value::array();
  for (const store::Column& c : meta.identifiers) {
    // Each identifier column is written as table.column: table orders with column email gives
    // orders.email.
    pseudonymized.push_back(fmt::format("{}.{}", c.table, c.column));
  }
  json::Value tables = json::Value::array();
  for (const store::TableInfo& t : meta.tables) {
    tables.push_back({{"columns", t.columns}, {"rows", t.rows}, {"table", t.name}});
  }
  return {{"dataset", meta.id},
          {"name", meta.name},
          {"protected", meta.is_protected},
          {"pseudonymized", std::move(pseudonymized)},
          {"tables", std::move(tables)}};
}

std::string match_lines(const std::vector<store::SimilarMatch>& matches) {
  std::string text;
  for (const store::SimilarMatch& m : matches) {
    // Matches are joined by newlines, with none after the last.
    if (!text.empty()) text += '\n';
    // fmt rounds the exact binary value with ties to even, as printf does:
    // 0.625 is written 0.62.
    text += fmt::format("{} (similarity {:.2f}, {} row{})", m.token, m.score, m.rows,
                        m.rows == 1 ? "" : "s");
  }
  return text;
}

CallToolResult similar_answer(const store::SimilarOutcome& outcome, const SimilarParams& params) {
  return std::visit(
      [&](const auto& o) -> CallToolResult {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, store::Matches>) {
          // An empty match list is a normal answer, not an error, so is_error stays false.
          if (o.matches.empty()) {
            return {fmt::format("No value of {} is similar enough (score \u2265 {}).",
                                params.column, store::kSimilarityThreshold),
                    false};
          }
          return {match_lines(o.matches), false};
        } else if constexpr (std::is_same_v<T, store::NotPseudonymized>) {
          return {fmt::format("{} is not a pseudonymized column of this dataset; compare other "
                              "columns in data_query directly.",
                              params.column),
                  true};
        } else if constexpr (std::is_same_v<T, store::UnknownToken>) {
          return {fmt::format("Unknown token {}.", params.text), true};
        } else {
          // The static_assert makes any new alternative of the outcome fail to compile until it
          // gets its own branch.
          static_assert(std::is_same_v<T, store::Refused>);
          return {std::string(kRefused), true};
        }
      },
      outcome);
}

}  // namespace

ToolAnswer data_sources() {
  const std::vector<store::Meta> datasets = ready_datasets();
  // With no ready dataset, the answer gives instructions rather than an error.
  if (datasets.empty()) return CallToolResult{std::string(kNoDataset), false};
  json::Value list = json::Value::array();
  for (const store::Meta& meta : datasets) list.push_back(source_entry(meta));
  return CallToolResult{json::pretty(list), false};
}

ToolAnswer data_similar(DataServer& server, const SimilarParams& params) {
  auto folder = open_dataset(params.dataset);
  if (!folder) return folder.error();
  // Held for the whole search, its file reading included, so that the
  // budget is spent by one lookup at a time.
  auto outcome = server.lookups_left->with_lock([&](LookupBudget::Guard& held) {
    // held.left() is the budget's counter by reference, so find_similar spends it directly.
    return store::find_similar(*folder, params.column, params.text, held.left());
  });
  // outcome is nullopt when the budget lock is poisoned, and holds an error when the search
  // failed.
  if (!outcome) return poisoned_lock_error();
  if (!*outcome) return internal_error(outcome->error());
  return similar_answer(**outcome, params);
}

ToolAnswer data_export(DataServer& server, const ExportParams& params) {
  auto folder = open_dataset(params.dataset);
  if (!folder) return folder.error();
  // Query values are rewritten against the shared budget before the export runs, and a refusal is
  // returned as its error.
  auto sql = rewrite_query_values(*server.lookups_left, *folder, params.sql);
  if (!sql) return sql.error();
  auto record = store::export_query(*folder, *sql, params.title);
  // An export failure reaches the assistant as a tool error carrying the message, not as an RPC
  // error.
  if (!record) return CallToolResult{fmt::format("Error: {}", record.error().message()), true};
  // Only the file's own name: the folder path would tell the assistant
  // about the user's computer.
  const std::string file = std::filesystem::path(record->file).filename().string();
  return CallToolResult{
      fmt::format("Saved {} rows ({}) with real values to {} in Kivo's exports folder{}. The user "
                  "can open it from Kivo, Data, Exports.",
                  record->rows, fmt::join(record->columns, ", "), file,
                  record->truncated ? fmt::format(" (first {} rows)", store::kExportRowCap) : ""),
      false};
}

}  // namespace kivo::server
