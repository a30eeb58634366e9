// The export's read (200000 rows under the cap) and the real-number text form.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/sqlite.hpp"
#include "store/query_process.hpp"
#include "store/render.hpp"
#include "store/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

// This is the row limit handed to run_query. The table holds 250,000 rows, so a correct run
// returns exactly this many, which the loop checks.
constexpr uint64_t kExportCap = 200000;

// A replica-like table with more rows than the cap, built once per process.
class Replica {
 public:
  Replica() {
    sql::configure_process();
    std::string pattern = (fs::temp_directory_path() / "kivo-sandbox-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the string's buffer, so pattern then names the folder it
    // created.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    auto db = sql::Database::open(path(), sql::kReadWrite | sql::kCreate);
    if (!db) throw std::runtime_error(db.error().message());
    // A recursive CTE makes 250,000 rows with repeating text, a real rounded to two places and a
    // 16-byte random blob, so the read meets several column types.
    auto made = db->exec(
        "CREATE TABLE invoices(id INTEGER PRIMARY KEY, customer TEXT, email TEXT, amount REAL, "
        "note BLOB);"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 250000)"
        "  INSERT INTO invoices SELECT i, 'name_' || (i % 5000), 'email_' || (i % 7000),"
        "  round(i * 1.37, 2), randomblob(16) FROM k");
    if (!made) throw std::runtime_error(made.error().message());
  }
  ~Replica() { fs::remove_all(folder_); }
  fs::path path() const { return folder_ / "replica.sqlite"; }

 private:
  fs::path folder_;
};

const Replica& replica() {
  // Built on first use and destroyed at exit, which removes its folder, so both arguments share
  // one table.
  static const Replica instance;
  return instance;
}

// Arg: 0 in this process, 1 in a query process (the rows cross a pipe).
void BM_RunQueryExportCap(benchmark::State& state) {
  const fs::path path = replica().path();
  if (state.range(0) == 1) store::set_query_program(fs::path(KIVO_DATA_EXE));
  for (auto _ : state) {
    auto result = store::run_query(path, "SELECT * FROM invoices", kExportCap, 120);
    if (!result || result->rows.size() != kExportCap) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(result);
  }
  // Cleared after the loop so later benchmarks run their queries in this process again.
  store::set_query_program(std::nullopt);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kExportCap));
}
BENCHMARK(BM_RunQueryExportCap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RealToText(benchmark::State& state) {
  // Money-like amounts and arbitrary doubles of every magnitude.
  std::mt19937_64 random(42);
  std::vector<double> values;
  for (int i = 0; i < 4096; ++i) {
    // Gives two decimals, from 0.00 to 99,999.99.
    values.push_back(static_cast<double>(random() % 10000000) / 100.0);
    // Clears the 11 exponent bits and keeps a random sign and mantissa. The next line sets the
    // biased exponent to 923..1122, so every value is finite, normal and within about 2^±100.
    uint64_t bits = random() & ~(uint64_t{0x7ff} << 52);
    bits |= static_cast<uint64_t>(1023 + static_cast<int>(random() % 200) - 100) << 52;
    double wide;
    // memcpy reinterprets the bits without breaking aliasing rules.
    std::memcpy(&wide, &bits, sizeof wide);
    values.push_back(wide);
  }
  for (auto _ : state)
    for (double v : values) benchmark::DoNotOptimize(store::real_to_text(v));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_RealToText);

}  // namespace
