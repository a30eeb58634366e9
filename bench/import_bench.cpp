// The delimited-text import of a generated 1,000,000-row CSV file, against
// the sqlite3 shell's own .import of the same file into a fresh database
// (target: at least half its throughput), and the whole import command on it.
// Then the realistic customers.csv and orders.csv (support/realistic_data.hpp,
// KIVO_BENCH_ROWS rows each, 100,000 by default) read into one dataset, as
// the import command's first step does, on all workers and on one, beside
// the shell's .import of both; counter peak_MB: the process's peak resident
// size so far.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "base/sqlite.hpp"
#include "import/csv.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/system.hpp"
#include "support/realistic_data.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

constexpr int kRows = 1000000;

// customers.csv with an id, two names, an e-mail address, a city, an amount
// and a date: the shape of a typical export. Written once per process.
class Sample {
 public:
  Sample() {
    sql::configure_process();
    std::string pattern = (fs::temp_directory_path() / "kivo-import-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    std::mt19937 random(7);
    const char* first[] = {"Mira", "Tomas", "Quenna", "Jonas", "Ane", "Sigrid", "Lars", "Ida"};
    const char* last[] = {"Halvorsk", "Brenn", "Lindqvist", "Berg", "Solberg", "Nygaard"};
    const char* city[] = {"Oslo", "Bergen", "Trondheim", "Stavanger", "Tromsø"};
    std::string text = "id,first_name,last_name,email,city,amount,since\n";
    text.reserve(size_t{80} * kRows);
    for (int i = 1; i <= kRows; ++i) {
      const char* f = first[random() % 8];
      const char* l = last[random() % 6];
      text += std::to_string(i) + ',' + f + ',' + l + ',' + f + '.' + l + std::to_string(i) +
              "@example.org," + city[random() % 5] + ',' + std::to_string(random() % 100000) + '.' +
              std::to_string(random() % 100) + ",2024-0" + std::to_string(1 + random() % 9) + "-1" +
              std::to_string(random() % 10) + '\n';
    }
    bytes_ = text.size();
    if (!platform::write_file(csv(), text)) throw std::runtime_error("cannot write the sample");
  }
  ~Sample() { fs::remove_all(folder_); }
  fs::path csv() const { return folder_ / "customers.csv"; }
  fs::path folder() const { return folder_; }
  size_t bytes() const { return bytes_; }

 private:
  fs::path folder_;
  size_t bytes_ = 0;
};

const Sample& sample() {
  static const Sample instance;
  return instance;
}

// A fresh, empty folder for one iteration's database.
fs::path fresh(const char* name) {
  fs::path folder = sample().folder() / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample().bytes()));
}

void BM_ImportCsv(benchmark::State& state) {
  sample();
  for (auto _ : state) {
    state.PauseTiming();
    store::Dataset dataset(fresh("ours"), store::Meta{});
    import::ImportContext context(dataset, std::nullopt);
    state.ResumeTiming();
    auto table = import::import_csv(context, sample().csv());
    if (!table) state.SkipWithError(table.error().message().c_str());
  }
  report(state);
}
BENCHMARK(BM_ImportCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The sqlite3 shell's .import, which infers no types (every column TEXT).
void BM_Sqlite3ShellImport(benchmark::State& state) {
  sample();
  for (auto _ : state) {
    state.PauseTiming();
    fs::path db = fresh("shell") / "original.sqlite";
    state.ResumeTiming();
    auto child = platform::Child::spawn(
        "/usr/bin/sqlite3",
        {db.string(), ".import --csv " + sample().csv().string() + " customers"},
        {.output = platform::Stream::Null});
    if (!child || !child->wait().success()) state.SkipWithError("sqlite3 .import failed");
  }
  report(state);
}
BENCHMARK(BM_Sqlite3ShellImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The whole command as a user runs it: dataset, import, detection,
// preparation and report, in the built program.
void BM_ImportCommand(benchmark::State& state) {
  sample();
  // build/bench/import_bench beside build/kivo-data.
  auto self = platform::executable_path();
  if (!self) {
    state.SkipWithError("the program's own path is unknown");
    return;
  }
  const fs::path program = self->parent_path().parent_path() / "kivo-data";
  for (auto _ : state) {
    state.PauseTiming();
    fs::path home = fresh("home");
    ::setenv("KIVO_HOME", home.c_str(), 1);
    state.ResumeTiming();
    auto child = platform::Child::spawn(program, {"import", "Customers", sample().csv().string()},
                                        {.output = platform::Stream::Null});
    if (!child || !child->wait().success()) state.SkipWithError("kivo-data import failed");
  }
  report(state);
}
BENCHMARK(BM_ImportCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// customers.csv and orders.csv of KIVO_BENCH_ROWS rows each, written once.
class Realistic {
 public:
  Realistic() {
    const char* text = std::getenv("KIVO_BENCH_ROWS");
    const uint64_t rows = text ? std::stoull(text) : uint64_t{100'000};
    folder_ = sample().folder() / "realistic";
    fs::create_directories(folder_);
    bench::write_customers(customers(), rows);
    bench::write_orders(orders(), rows);
    bytes_ = fs::file_size(customers()) + fs::file_size(orders());
  }
  fs::path customers() const { return folder_ / "customers.csv"; }
  fs::path orders() const { return folder_ / "orders.csv"; }
  size_t bytes() const { return bytes_; }

 private:
  fs::path folder_;
  size_t bytes_ = 0;
};

const Realistic& realistic() {
  static const Realistic instance;
  return instance;
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// workers: 0 for the processor count, else the worker count in the environment.
void BM_ImportRealisticCsv(benchmark::State& state) {
  realistic();
  const auto workers = state.range(0);
  if (workers > 0) ::setenv(platform::kWorkerThreadsSetting, std::to_string(workers).c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    store::Dataset dataset(fresh("realistic-ours"), store::Meta{});
    import::ImportContext context(dataset, std::nullopt);
    state.ResumeTiming();
    for (const fs::path& file : {realistic().customers(), realistic().orders()}) {
      auto table = import::import_csv(context, file);
      if (!table) state.SkipWithError(table.error().message().c_str());
    }
  }
  ::unsetenv(platform::kWorkerThreadsSetting);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * realistic().bytes()));
  state.counters["peak_MB"] = peak_mb();
}
BENCHMARK(BM_ImportRealisticCsv)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_Sqlite3ShellImportRealistic(benchmark::State& state) {
  realistic();
  for (auto _ : state) {
    state.PauseTiming();
    fs::path db = fresh("realistic-shell") / "original.sqlite";
    state.ResumeTiming();
    auto child = platform::Child::spawn(
        "/usr/bin/sqlite3",
        {db.string(), ".import --csv " + realistic().customers().string() + " customers",
         ".import --csv " + realistic().orders().string() + " orders"},
        {.output = platform::Stream::Null});
    if (!child || !child->wait().success()) state.SkipWithError("sqlite3 .import failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * realistic().bytes()));
}
BENCHMARK(BM_Sqlite3ShellImportRealistic)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
