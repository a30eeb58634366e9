// Identifier-column detection on a large table, and the credential scan on a
// text made of one key word over and over (the case that was quadratic).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/sqlite.hpp"
#include "detect/columns.hpp"
#include "detect/secrets.hpp"
#include "store/meta.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

constexpr int kRows = 1'000'000;

// A dataset of one table of a million rows and ten columns of every sort
// (identifiers, few distinct values, free text, numbers, dates and codes) and
// a small table whose key column the link pass matches against it.
class Dataset {
 public:
  Dataset() {
    sql::configure_process();
    std::string pattern = (fs::temp_directory_path() / "kivo-detect-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    auto db = sql::Database::open(folder_ / "original.sqlite", sql::kReadWrite | sql::kCreate);
    if (!db) throw std::runtime_error(db.error().message());
    auto made = db->exec(
        "CREATE TABLE orders(id INTEGER, email TEXT, phone TEXT, account TEXT, name TEXT,"
        "  city TEXT, note TEXT, amount REAL, day TEXT, code TEXT);"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
        std::to_string(kRows) +
        ")"
        "  INSERT INTO orders SELECT i, 'user' || i || '@example.com',"
        "  '+49 30 ' || (1000000 + i % 500000), 1000000 + i,"
        "  'Anna ' || char(65 + i % 26) || char(97 + (i / 26) % 26) || char(97 + (i / 676) % 26),"
        "  'City' || char(65 + i % 20), 'order ' || i || ' shipped to the main office',"
        "  round(i * 1.37, 2), date('2020-01-01', '+' || (i % 1500) || ' days'),"
        "  'K' || i || 'x' FROM k;"
        // A small table whose key column links to orders.account by its values.
        "CREATE TABLE payments(account TEXT);"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 100)"
        "  INSERT INTO payments SELECT 1000001 + i % 10 FROM k");
    if (!made) throw std::runtime_error(made.error().message());
  }
  ~Dataset() { fs::remove_all(folder_); }
  const fs::path& folder() const { return folder_; }

  // meta.json lists the small table only when `with_link` is set.
  void list_tables(bool with_link) const {
    store::Meta meta;
    meta.id = meta.name = "bench";
    meta.created = "2025-01-01 00:00";
    meta.tables = {
        {"orders",
         kRows,
         {"id", "email", "phone", "account", "name", "city", "note", "amount", "day", "code"}}};
    if (with_link) meta.tables.push_back({"payments", 100, {"account"}});
    auto saved = store::save_meta(folder_, meta);
    if (!saved) throw std::runtime_error(saved.error().message());
  }

 private:
  fs::path folder_;
};

// Argument 0: the million-row table alone; 1: with the small table, whose
// key column makes the link pass load the big table's identifier columns.
void BM_DetectIdentifierColumns(benchmark::State& state) {
  static const Dataset dataset;
  const bool with_link = state.range(0) == 1;
  dataset.list_tables(with_link);
  auto opened = store::Dataset::open(dataset.folder());
  if (!opened) {
    state.SkipWithError(opened.error().joined().c_str());
    return;
  }
  for (auto _ : state) {
    auto found = detect::detect_identifier_columns(*opened);
    if (!found || found->size() != (with_link ? 5u : 4u)) state.SkipWithError("detection failed");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_DetectIdentifierColumns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
void BM_ScanSecretsKeyWordRun(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += "token:";
  detect::secret_patterns();
  for (auto _ : state) benchmark::DoNotOptimize(detect::scan_secrets(text, true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanSecretsKeyWordRun)->Unit(benchmark::kMillisecond);

}  // namespace
