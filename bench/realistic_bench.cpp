// Import and server on realistic data (support/realistic_data.hpp): the
// release program's `import` of customers.csv and orders.csv beside the
// sqlite3 shell's .import of the same files (also with both pinned to two
// processors), and of a mailbox beside Python's mailbox module reading its
// headers and decoded bodies, each pair run one after the other in the same
// minutes; then the server over stdio on
// the dataset that import made: a first data_export of a fifth of the rows
// (at most 200,000, notes holding tokens) beside `sqlite3 -csv` of the same
// rows, a first and a warm data_similar on the last names and on the
// e-mails (one distinct value per customer), and the warm server's peak
// memory after 36 calls.
//
// KIVO_BENCH_ROWS (default 10000) sets the rows of each file and
// KIVO_BENCH_MESSAGES the messages of the mailbox (as many as rows, at most
// 50,000, by default); KIVO_BENCH_PROGRAM measures another build of
// kivo-data (a baseline) with the same data. The files are generated once
// into the build folder (bench/realistic-*), as is the dataset the server
// benchmarks read; KIVO_BENCH_HOME names a home of one's own for that
// dataset instead, imported there once and then read by every program
// measured (an import of a million rows takes minutes). Counters: the baseline's time in ms, ratio
// (ours over it), peak_MB (peak resident size of the measured process).
//
// Targets at 1,000,000 rows on 8 processors: import at most 5 times the
// shell's .import (12 times on two processors), at most 1.5 GB, and 3,000,000
// rows in at most 3.3 times as long and twice the memory; the mailbox at most twice Python's time;
// a first export at most 3 times sqlite3 -csv; data_similar under 0.3 s,
// first or warm; a warm server under 600 MB.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "detect/columns.hpp"
#include "platform/process.hpp"
#include "store/dataset.hpp"
#include "support/realistic_data.hpp"
#include "support/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

// Bump when the generated data changes, so that old files are not reused.
constexpr int kGeneration = 1;

uint64_t rows() {
  static const uint64_t n = [] {
    const char* text = std::getenv("KIVO_BENCH_ROWS");
    return text ? std::stoull(text) : uint64_t{10'000};
  }();
  return n;
}

// The mailbox's messages: KIVO_BENCH_MESSAGES, else as many as rows, at most 50,000.
uint64_t messages() {
  static const uint64_t n = [] {
    const char* text = std::getenv("KIVO_BENCH_MESSAGES");
    return text ? std::stoull(text) : std::min<uint64_t>(rows(), 50'000);
  }();
  return n;
}

fs::path program() {
  const char* other = std::getenv("KIVO_BENCH_PROGRAM");
  return other ? fs::path(other) : fs::path(KIVO_DATA_EXE);
}

fs::path bench_folder() {
  return fs::path(KIVO_DATA_EXE).parent_path() / "bench";
}

// The generated files for rows(), written unless complete ones are there.
struct Files {
  fs::path customers, orders, mailbox;
};

const Files& files() {
  static const Files made = [] {
    const fs::path folder =
        bench_folder() / fmt::format("realistic-data-{}", kGeneration) / std::to_string(rows());
    Files f{folder / "customers.csv", folder / "orders.csv",
            folder / fmt::format("messages-{}.mbox", messages())};
    if (!fs::exists(folder / "complete")) {
      fs::remove_all(folder);
      fs::create_directories(folder);
      bench::write_customers(f.customers, rows());
      bench::write_orders(f.orders, rows());
      std::ofstream(folder / "complete") << "yes\n";
    }
    if (!fs::exists(f.mailbox)) {
      const fs::path part = f.mailbox.string() + ".part";
      bench::write_mailbox(part, messages());
      fs::rename(part, f.mailbox);
    }
    return f;
  }();
  return made;
}

fs::path fresh(const std::string& name) {
  fs::path folder = bench_folder() / "realistic-work" / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

struct Run {
  double seconds = 0;
  double peak_mb = 0;
};

// Runs a program to its end under /usr/bin/time, which reports its peak
// resident size; throws when it fails. With `processors` (taskset's list,
// "0,1") it runs on those processors alone.
Run run(const fs::path& exe, const std::vector<std::string>& args,
        std::vector<std::pair<std::string, std::optional<std::string>>> environment = {},
        const std::string& processors = {}) {
  const fs::path report = bench_folder() / "realistic-work" / "time.txt";
  fs::create_directories(report.parent_path());
  std::vector<std::string> timed = {"-f", "%M", "-o", report.string(), exe.string()};
  timed.insert(timed.end(), args.begin(), args.end());
  std::string runner = "/usr/bin/time";
  if (!processors.empty()) {
    timed.insert(timed.begin(), {"-c", processors, runner});
    runner = "/usr/bin/taskset";
  }
  const auto start = std::chrono::steady_clock::now();
  auto child = platform::Child::spawn(runner, timed,
                                      {.output = platform::Stream::Null,
                                       .error = platform::Stream::Null,
                                       .environment = std::move(environment)});
  if (!child) throw std::runtime_error(child.error().message());
  const bool ok = child->wait().success();
  const auto end = std::chrono::steady_clock::now();
  if (!ok) throw std::runtime_error(fmt::format("{} failed", exe.filename().string()));
  double kb = 0;
  std::ifstream(report) >> kb;
  return {std::chrono::duration<double>(end - start).count(), kb / 1024.0};
}

// Times `ours` per iteration, each beside one run of `theirs`; the ratio of
// their mean times is the counter ratio.
void compare(benchmark::State& state, const std::function<Run()>& ours,
             const std::function<Run()>& theirs) {
  double our_seconds = 0, their_seconds = 0, peak = 0;
  try {
    for (auto _ : state) {
      const Run mine = ours();
      state.SetIterationTime(mine.seconds);
      our_seconds += mine.seconds;
      peak = std::max(peak, mine.peak_mb);
      their_seconds += theirs().seconds;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["baseline_ms"] = their_seconds / static_cast<double>(state.iterations()) * 1000;
  state.counters["ratio"] = our_seconds / their_seconds;
  state.counters["peak_MB"] = peak;
}

fs::path imported_home();

Run import_ours(const std::vector<fs::path>& inputs, const fs::path& home,
                const std::string& processors = {}) {
  fs::create_directories(home);
  std::vector<std::string> args = {"import", "Customers"};
  for (const fs::path& input : inputs) args.push_back(input.string());
  return run(program(), args, {{"KIVO_HOME", home.string()}}, processors);
}

Run import_shell(const Files& f, const std::string& processors = {}) {
  const fs::path db = fresh("shell") / "original.sqlite";
  return run("/usr/bin/sqlite3",
             {db.string(), ".import --csv " + f.customers.string() + " customers",
              ".import --csv " + f.orders.string() + " orders"},
             {}, processors);
}

void BM_ImportCustomersOrders(benchmark::State& state) {
  const Files& f = files();
  compare(
      state,
      [&] {
        // The first run leaves the dataset that the server benchmarks read.
        const fs::path home = imported_home();
        if (fs::exists(home / "complete")) {
          return import_ours({f.customers, f.orders}, fresh("home"));
        }
        fs::remove_all(home);
        Run r = import_ours({f.customers, f.orders}, home);
        std::ofstream(home / "complete") << "yes\n";
        return r;
      },
      [&] { return import_shell(f); });
  state.counters["rows"] = static_cast<double>(rows());
}
BENCHMARK(BM_ImportCustomersOrders)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// The same on two processors (the first two), the shell's .import too.
void BM_ImportCustomersOrdersTwoProcessors(benchmark::State& state) {
  const Files& f = files();
  compare(
      state,
      [&] {
        return import_ours({f.customers, f.orders}, fresh("home"), "0,1");
      },
      [&] { return import_shell(f, "0,1"); });
  state.counters["rows"] = static_cast<double>(rows());
}
BENCHMARK(BM_ImportCustomersOrdersTwoProcessors)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

constexpr const char* kPythonMailbox = R"(import mailbox, sys
for message in mailbox.mbox(sys.argv[1]):
    message.items()
    for part in message.walk():
        if not part.is_multipart():
            body = part.get_payload(decode=True)
            if body is not None:
                body.decode(part.get_content_charset() or 'utf-8', 'replace')
)";

void BM_ImportMailbox(benchmark::State& state) {
  const Files& f = files();
  compare(
      state, [&] { return import_ours({f.mailbox}, fresh("home")); },
      [&] {
        return run("/usr/bin/python3", {"-c", kPythonMailbox, f.mailbox.string()});
      });
  state.counters["messages"] = static_cast<double>(messages());
}
BENCHMARK(BM_ImportMailbox)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// The dataset the server benchmarks read, imported once per program.
struct Imported {
  fs::path home;
  std::string id;
  fs::path folder() const { return home / "data" / id; }
};

// One home per size and program, or KIVO_BENCH_HOME.
fs::path imported_home() {
  if (const char* home = std::getenv("KIVO_BENCH_HOME")) return home;
  return bench_folder() / fmt::format("realistic-home-{}", kGeneration) /
         fmt::format("{}-{:x}", rows(), std::hash<std::string>{}(program().string()));
}

const Imported& imported() {
  static const Imported made = [] {
    const fs::path home = imported_home();
    if (!fs::exists(home / "complete")) {
      fs::remove_all(home);
      import_ours({files().customers, files().orders}, home);
      std::ofstream(home / "complete") << "yes\n";
    }
    for (const auto& entry : fs::directory_iterator(home / "data")) {
      if (fs::exists(entry.path() / "meta.json")) {
        return Imported{home, entry.path().filename().string()};
      }
    }
    throw std::runtime_error("the import made no dataset");
  }();
  return made;
}

// The column detection of this build (not KIVO_BENCH_PROGRAM's) on the
// imported dataset's original tables.
void BM_DetectIdentifierColumns(benchmark::State& state) {
  const Imported& d = imported();
  auto dataset = store::Dataset::open(d.folder());
  if (!dataset) {
    state.SkipWithError(dataset.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto found = detect::detect_identifier_columns(*dataset);
    if (!found) state.SkipWithError(found.error().message().c_str());
    benchmark::DoNotOptimize(found);
  }
  state.counters["rows"] = static_cast<double>(rows());
}
BENCHMARK(BM_DetectIdentifierColumns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

uint64_t export_rows() {
  return std::min<uint64_t>(200'000, std::max<uint64_t>(rows() / 5, 1));
}

std::string export_sql() {
  return fmt::format(
      "SELECT id, first_name, last_name, email, phone, iban, notes FROM customers WHERE id <= {}",
      export_rows());
}

std::unique_ptr<bench::ServerProcess> new_server() {
  auto server = std::make_unique<bench::ServerProcess>(program(), imported().home);
  // Its query process starts with the first query, which is not measured.
  server->call("data_query", {{"dataset", imported().id}, {"sql", "SELECT 1"}});
  return server;
}

Run timed(const std::function<void()>& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0};
}

// The first data_query of a server, which starts its query process and makes
// the first pass over the vault.
void BM_ServerQueryFirst(benchmark::State& state) {
  try {
    for (auto _ : state) {
      bench::ServerProcess server(program(), imported().home);
      state.SetIterationTime(
          timed([&] {
            server.call("data_query", {{"dataset", imported().id}, {"sql", "SELECT 1"}});
          }).seconds);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ServerQueryFirst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ServerExportFirst(benchmark::State& state) {
  const Imported& d = imported();
  compare(
      state,
      [&] {
        auto server = new_server();
        Run r = timed([&] {
          server->call("data_export",
                       {{"dataset", d.id}, {"sql", export_sql()}, {"title", "bench"}});
        });
        r.peak_mb = server->peak_mb();
        fs::remove_all(d.home / "data" / "exports");
        return r;
      },
      [&] {
        return run("/usr/bin/sqlite3",
                   {"-csv", "-header", (d.folder() / "original.sqlite").string(), export_sql()});
      });
  state.counters["export_rows"] = static_cast<double>(export_rows());
}
BENCHMARK(BM_ServerExportFirst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Tokens of distinct values of a column of customers, read through the server.
std::vector<std::string> column_tokens(bench::ServerProcess& server, const std::string& column) {
  const std::string answer = server.call(
      "data_query", {{"dataset", imported().id},
                     {"sql", fmt::format("SELECT DISTINCT {} FROM customers LIMIT 16", column)}});
  static const std::regex token(R"(\b[a-z_]+_[0-9]+\b)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(answer.begin(), answer.end(), token);
       it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  if (out.empty()) throw std::runtime_error("no tokens of " + column);
  return out;
}

nlohmann::json similar_arguments(const std::string& column, const std::string& text) {
  return {{"dataset", imported().id}, {"column", column}, {"text", text}};
}

// On the last names, and on the e-mails (a distinct value per customer).
void BM_ServerSimilarFirst(benchmark::State& state, const std::string& column) {
  try {
    double peak = 0;
    for (auto _ : state) {
      auto server = new_server();
      const std::string text = column_tokens(*server, column)[0];
      const Run r = timed([&] { server->call("data_similar", similar_arguments(column, text)); });
      state.SetIterationTime(r.seconds);
      peak = std::max(peak, server->peak_mb());
    }
    state.counters["peak_MB"] = peak;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK_CAPTURE(BM_ServerSimilarFirst, last_name, std::string("last_name"))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_ServerSimilarFirst, email, std::string("email"))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A warm server: 36 calls of every kind, then the data_similar calls' median
// and slowest, and the server's peak.
void BM_ServerWarm(benchmark::State& state, const std::string& column) {
  try {
    for (auto _ : state) {
      auto server = new_server();
      const Imported& d = imported();
      const std::vector<std::string> texts = column_tokens(*server, column);
      std::vector<double> similar;
      std::vector<double> exports;
      std::vector<double> queries;
      for (int call = 0; call < 36; ++call) {
        switch (call % 4) {
          case 0:
            exports.push_back(timed([&] {
                                server->call(
                                    "data_export",
                                    {{"dataset", d.id}, {"sql", export_sql()}, {"title", "bench"}});
                              }).seconds);
            fs::remove_all(d.home / "data" / "exports");
            break;
          case 1:
            queries.push_back(timed([&] {
                                server->call(
                                    "data_query",
                                    {{"dataset", d.id},
                                     {"sql", fmt::format("SELECT * FROM customers WHERE id = {}",
                                                         1 + call * 7919 % rows())}});
                              }).seconds);
            break;
          default:
            similar.push_back(timed([&] {
                                server->call("data_similar",
                                             similar_arguments(column, texts[call % texts.size()]));
                              }).seconds);
        }
      }
      std::ranges::sort(similar);
      state.SetIterationTime(similar[similar.size() / 2]);
      state.counters["similar_max_ms"] = similar.back() * 1000;
      state.counters["peak_MB"] = server->peak_mb();
      // The first export apart: the later ones are warm.
      state.counters["first_export_ms"] = exports.front() * 1000;
      exports.erase(exports.begin());
      std::ranges::sort(exports);
      state.counters["warm_export_ms"] = exports[exports.size() / 2] * 1000;
      std::ranges::sort(queries);
      state.counters["warm_query_ms"] = queries[queries.size() / 2] * 1000;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK_CAPTURE(BM_ServerWarm, last_name, std::string("last_name"))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ServerWarm, email, std::string("email"))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
