// Preparing a generated 1,000,000-row dataset with three identifier columns
// (build_replica: tokens, replica, vault and the leak audit), against SQLite's
// own copy of the same database (VACUUM INTO). Target: at most twice its time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "base/sqlite.hpp"
#include "platform/files.hpp"
#include "pseudo/replica.hpp"
#include "store/dataset_files.hpp"
#include "store/meta.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

// The row count is used three times: the rows inserted, the row count written to meta.json, and
// the items reported per iteration.
constexpr int kRows = 1000000;

// Turns a failed Result into an exception that carries the step's name and the joined error text,
// so a failing step stops the sample's construction or copy.
void check(const Result<>& done, const char* what) {
  if (!done) throw std::runtime_error(std::string(what) + ": " + done.error().joined());
}

// A protected dataset: customers(id, name, email, phone, city, amount) with
// name, email and phone as identifier columns. Written once per process.
class Sample {
 public:
  Sample() {
    sql::configure_process(sql::HeapCap::kNone);  // as the program's import does
    std::string pattern = (fs::temp_directory_path() / "kivo-replica-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    fs::create_directories(source());
    auto db = sql::Database::open(store::original_path(source()), sql::kReadWrite | sql::kCreate);
    if (!db) throw std::runtime_error(db.error().message());
    check(db->exec("CREATE TABLE customers (id INTEGER, name TEXT, email TEXT, phone TEXT, "
                   "city TEXT, amount REAL)"),
          "creating the table");
    // One transaction around all the inserts; without it SQLite's autocommit would commit each row
    // on its own.
    check(db->exec("BEGIN"), "begin");
    auto insert = db->prepare("INSERT INTO customers VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) throw std::runtime_error(insert.error().message());
    // The fixed seed makes every process generate the same rows, so times can be compared across
    // runs.
    std::mt19937 random(7);
    const char* first[] = {"Mira", "Tomas", "Quenna", "Jonas", "Ane", "Sigrid", "Lars", "Ida"};
    const char* last[] = {"Halvorsk", "Brenn", "Lindqvist", "Berg", "Solberg", "Nygaard"};
    const char* city[] = {"Oslo", "Bergen", "Trondheim", "Stavanger", "Troms\xc3\xb8"};
    for (int i = 1; i <= kRows; ++i) {
      // The moduli must match the array sizes (8 first names, 6 last names, 5 cities); changing an
      // array means changing its modulus.
      std::string f = first[random() % 8], l = last[random() % 6];
      // A number from 0 to 199,999 follows the two names, as in "Mira Berg 1234", so full names
      // seldom repeat.
      std::string name = f + " " + l + " " + std::to_string(random() % 200000);
      check(insert->reset(), "reset");
      check(insert->bind_int(1, i), "bind");
      check(insert->bind_text(2, name), "bind");
      check(insert->bind_text(3, f + "." + l + std::to_string(i) + "@example.org"), "bind");
      // Phone numbers fall between +47 40000000 and +47 48999999.
      check(insert->bind_text(4, "+47 " + std::to_string(40000000 + random() % 9000000)), "bind");
      check(insert->bind_text(5, city[random() % 5]), "bind");
      // Amounts run from 0 to 99,999.99, in hundredths.
      check(insert->bind_double(6, static_cast<double>(random() % 10000000) / 100), "bind");
      if (!insert->step()) throw std::runtime_error("insert failed");
    }
    check(db->exec("COMMIT"), "commit");
    store::Meta meta;
    meta.id = "bench";
    meta.name = "bench";
    meta.created = "2025-01-01 00:00";
    // The recorded row count must equal the rows actually inserted.
    meta.tables = {{"customers", kRows, {"id", "name", "email", "phone", "city", "amount"}}};
    meta.identifiers = {{"customers", "name"}, {"customers", "email"}, {"customers", "phone"}};
    check(store::save_meta(source(), meta), "saving meta.json");
  }
  ~Sample() { fs::remove_all(folder_); }
  fs::path source() const { return folder_ / "source"; }
  // A fresh copy of the dataset, as an import leaves it.
  fs::path fresh(const char* name) const {
    fs::path folder = folder_ / name;
    // Removing the folder first clears what an earlier iteration left there, such as a replica or
    // copy.sqlite.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Only the original database and meta.json are copied.
    check(platform::copy_file_over(store::original_path(source()), store::original_path(folder)),
          "copying");
    check(platform::copy_file_over(store::meta_path(source()), store::meta_path(folder)),
          "copying");
    return folder;
  }

 private:
  fs::path folder_;
};

// The function-local static is built on first use and removed by its destructor at program exit.
const Sample& sample() {
  static const Sample instance;
  return instance;
}

void BM_BuildReplica(benchmark::State& state) {
  // The first call builds the sample before the loop, so the million inserts never fall inside a
  // measured iteration.
  sample();
  for (auto _ : state) {
    // Copying the dataset and opening it are left out of the time; only build_replica is measured.
    state.PauseTiming();
    auto dataset = store::Dataset::open(sample().fresh("ours"));
    if (!dataset) {
      state.SkipWithError(dataset.error().joined().c_str());
      return;
    }
    state.ResumeTiming();
    auto report = pseudo::build_replica(*dataset);
    if (!report) state.SkipWithError(report.error().joined().c_str());
  }
  // Items per iteration are the rows, so the report reads as rows per second.
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BuildReplica)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_VacuumInto(benchmark::State& state) {
  sample();
  for (auto _ : state) {
    state.PauseTiming();
    fs::path folder = sample().fresh("sqlite");
    auto db = sql::Database::open(store::original_path(folder), sql::kReadWrite);
    if (!db) throw std::runtime_error(db.error().message());
    const std::string into = (folder / "copy.sqlite").string();
    state.ResumeTiming();
    // VACUUM INTO needs a target that does not exist yet, which fresh guarantees by recreating the
    // folder; quote_literal makes the path a SQL string literal.
    auto done = db->exec("VACUUM INTO " + sql::quote_literal(into));
    if (!done) state.SkipWithError(done.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_VacuumInto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
