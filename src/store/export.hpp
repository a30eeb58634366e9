// Export of a query result with real values: one reading statement on a
// dataset's replica, tokens put back to their real values, the result written
// as a new CSV file in the dataset's folder of the exports folder (never over
// another file), and one line appended to the export log index.jsonl.
// Runs on the caller's thread; what it shares with other calls is the memo of
// token lookups kept per vault version in the vault cache, which changes no
// answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kivo::store {

inline constexpr uint64_t kExportRowCap = 200000;
inline constexpr uint64_t kExportSeconds = 120;

struct ExportRecord {
  std::string time;                  // local "%Y-%m-%d %H:%M:%S"
  std::string dataset;               // the dataset folder's name
  std::string title;                 // as the caller gave it
  std::string file;                  // full path of the CSV file, as text
  std::vector<std::string> columns;  // the result's column names
  uint64_t rows = 0;                 // data rows written
  bool truncated = false;            // a row existed beyond kExportRowCap
  bool operator==(const ExportRecord&) const = default;
};

class VaultCache;

// How the tokens a result names are read from the vault when the memo does
// not know them: one pass over its tokens table when they are a large share
// of it, else a search each (kAuto); or always searches, or the pass
// wherever the vault's layout allows it. All three give the same answers.
enum class TokenReads { kAuto, kSearches, kPass };

// Token lookups are kept between calls in the process's vault cache, or in
// `cache`.
Result<ExportRecord> export_query(const std::filesystem::path& dataset_folder, std::string_view sql,
                                  std::string_view title);
Result<ExportRecord> export_query(VaultCache& cache, const std::filesystem::path& dataset_folder,
                                  std::string_view sql, std::string_view title,
                                  TokenReads reads = TokenReads::kAuto);

// The record's line in the export log, without its line end: compact JSON
// with the keys time, dataset, title, file, rows, columns, truncated.
std::string serialize_export_record(const ExportRecord& record);

// The title's part of the file name: letters and digits kept, every other
// run of characters one "-", no "-" at either end, at most 60 characters
// (so a "-" may end it), "result" when nothing is left.
std::string title_slug(std::string_view title);

}  // namespace kivo::store
