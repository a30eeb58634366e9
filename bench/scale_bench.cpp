// The server at scale: a generated dataset of 1,000,000 customers (first and
// last name, e-mail address and city pseudonymized; about 200,000 distinct
// last names and 1,000,000 e-mail addresses in the vault), driven over its
// standard input like an assistant does, each call beside SQLite running the
// same token SQL on the replica. The server's peak memory is reported as the
// counter peak_MB. The datasets are generated once into the build folder
// (bench/scale-home) and reused by later runs.
//
// Targets: a warm data_query at most 5 ms over SQLite alone whatever the
// vault's size, the first call after start under 1 s; data_similar on the
// 200,000 last names under 0.3 s; data_export of 200,000 rows at most three
// times `sqlite3 -csv` of the same rows; a warm server under 600 MB.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "store/dataset_files.hpp"
#include "store/meta.hpp"
#include "store/vault.hpp"
#include "support/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

// Bump when the generated data changes, so that old folders are not reused.
constexpr int kGeneration = 2;

fs::path scale_home() {
  return fs::path(KIVO_DATA_EXE).parent_path() / "bench" /
         fmt::format("scale-home-{}", kGeneration);
}

void check(const Result<>& done, std::string_view what) {
  if (!done) throw std::runtime_error(fmt::format("{}: {}", what, done.error().message()));
}

// Syllables for names: 64^3 distinct last names are more than enough.
const std::vector<std::string>& syllables() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    const char* onsets[] = {"b", "d", "f", "g", "h", "k", "l", "m",
                            "n", "p", "r", "s", "t", "v", "w", "z"};
    const char* vowels[] = {"a", "e", "i", "o"};
    for (const char* o : onsets)
      for (const char* v : vowels) out.push_back(std::string(o) + v);
    return out;
  }();
  return list;
}

std::string capitalised(std::string text) {
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::string last_name(size_t i) {
  const auto& s = syllables();
  return capitalised(s[i % 64] + s[(i / 64) % 64] + s[(i / 4096) % 64] + "n");
}

std::string first_name(size_t i) {
  const auto& s = syllables();
  return capitalised(s[(i * 7) % 64] + s[(i / 64 + i) % 64] + (i % 3 == 0 ? "a" : ""));
}

const char* const kCities[] = {"Oslo",    "Bergen", "Trondheim", "Stavanger", "Tromsø",
                               "Drammen", "Bodø",   "Ålesund",   "Molde",     "Hamar"};

struct Row {
  std::string first, last, email, city;
};

// The dataset's rows with real values, generated from a fixed seed.
std::vector<Row> real_rows(size_t rows) {
  std::mt19937 random(2024);
  std::vector<Row> out;
  out.reserve(rows);
  const size_t lasts = std::max<size_t>(rows / 5, 10);
  for (size_t i = 0; i < rows; ++i) {
    std::string first = first_name(random() % 2000);
    std::string last = last_name(random() % lasts);
    std::string email = fmt::format("{}.{}{}@example.org", first, last, i + 1);
    for (char& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back({std::move(first), std::move(last), std::move(email), kCities[random() % 10]});
  }
  return out;
}

const std::vector<std::string> kColumns = {"id", "first_name", "last_name", "email", "city"};
const std::vector<std::string> kPseudonymized = {"first_name", "last_name", "email", "city"};

// Tokens as the replica builder gives them: per column, its distinct values
// in ascending order; a value seen before keeps its token.
struct Tokenized {
  std::map<std::string, std::string> token_of;  // value -> token
  std::vector<store::ColumnToken> colvals;
};

Tokenized tokenize(const std::vector<Row>& rows) {
  Tokenized out;
  std::map<std::string, int> counters;
  for (size_t c = 0; c < kPseudonymized.size(); ++c) {
    std::vector<std::string> values;
    values.reserve(rows.size());
    for (const Row& r : rows)
      values.push_back(c == 0 ? r.first : c == 1 ? r.last : c == 2 ? r.email : r.city);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    const std::string& column = kPseudonymized[c];
    for (std::string& value : values) {
      auto [at, fresh] = out.token_of.emplace(value, "");
      if (fresh) at->second = fmt::format("{}_{}", column, ++counters[column]);
      out.colvals.push_back({column, value, at->second});
    }
  }
  return out;
}

void write_table(const fs::path& file, const std::vector<Row>& rows, const Tokenized* tokens) {
  auto db = sql::Database::open(file, sql::kReadWrite | sql::kCreate);
  if (!db) throw std::runtime_error(db.error().message());
  check(db->exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
                 "CREATE TABLE customers (id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, "
                 "email TEXT, "
                 "city TEXT)"),
        "creating customers");
  auto insert = db->prepare("INSERT INTO customers VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) throw std::runtime_error(insert.error().message());
  auto cell = [&](const std::string& value) -> const std::string& {
    return tokens ? tokens->token_of.at(value) : value;
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    check(insert->reset(), "reset");
    check(insert->bind_int(1, static_cast<int64_t>(i + 1)), "bind");
    check(insert->bind_text(2, cell(rows[i].first)), "bind");
    check(insert->bind_text(3, cell(rows[i].last)), "bind");
    check(insert->bind_text(4, cell(rows[i].email)), "bind");
    check(insert->bind_text(5, cell(rows[i].city)), "bind");
    auto done = insert->step();
    if (!done) throw std::runtime_error(done.error().message());
  }
  check(db->exec("COMMIT"), "commit");
}

// One prepared, protected dataset with `rows` customers, written unless a
// complete one is already there.
struct Dataset {
  std::string id;
  size_t rows = 0;
  std::vector<Row> real;
  Tokenized tokens;

  fs::path folder() const { return scale_home() / "data" / id; }
};

const Dataset& dataset(size_t rows) {
  static std::map<size_t, std::unique_ptr<Dataset>> made;
  auto& slot = made[rows];
  if (slot) return *slot;
  sql::configure_process();
  slot = std::make_unique<Dataset>();
  Dataset& d = *slot;
  d.id = fmt::format("customers-{}", rows);
  d.rows = rows;
  d.real = real_rows(rows);
  d.tokens = tokenize(d.real);
  const fs::path folder = d.folder();
  if (fs::exists(folder / "complete")) return d;
  fs::remove_all(folder);
  fs::create_directories(folder);
  write_table(store::original_path(folder), d.real, nullptr);
  write_table(store::replica_path(folder), d.real, &d.tokens);
  std::vector<std::pair<std::string, std::string>> by_value(d.tokens.token_of.begin(),
                                                            d.tokens.token_of.end());
  check(store::write_vault(store::vault_path(folder), by_value, d.tokens.colvals), "vault");
  store::Meta meta;
  meta.id = d.id;
  meta.name = d.id;
  meta.created = "2026-01-01 10:00";
  meta.tables = {{"customers", rows, kColumns}};
  for (const std::string& c : kPseudonymized) meta.identifiers.push_back({"customers", c});
  meta.ready = true;
  check(store::save_meta(folder, meta), "meta.json");
  std::ofstream(folder / "complete") << "yes\n";
  return d;
}

// The server on the scale datasets.
class Server : public bench::ServerProcess {
 public:
  Server() : ServerProcess(KIVO_DATA_EXE, scale_home()) {}
};

// A server started once per process and kept warm for every benchmark.
Server& warm_server() {
  static Server server;
  return server;
}

constexpr size_t kRows = 1'000'000;

// A call with real values and the same call as the rewriter turns it into.
struct QueryCase {
  const char* name;
  std::string sql;
  std::string token_sql;
};

std::vector<QueryCase> query_cases(const Dataset& d) {
  const Row& row = d.real[d.rows / 2 + 17];
  const auto& token = d.tokens.token_of;
  std::vector<std::string> firsts;
  for (size_t i = 0; firsts.size() < 10; i += 97) {
    if (std::find(firsts.begin(), firsts.end(), d.real[i].first) == firsts.end())
      firsts.push_back(d.real[i].first);
  }
  std::string names, name_tokens;
  std::vector<std::string> sorted_tokens;
  for (const std::string& f : firsts) {
    names += fmt::format("{}'{}'", names.empty() ? "" : ", ", f);
    sorted_tokens.push_back(token.at(f));
  }
  std::sort(sorted_tokens.begin(), sorted_tokens.end());
  for (const std::string& t : sorted_tokens)
    name_tokens += fmt::format("{}'{}'", name_tokens.empty() ? "" : ", ", t);
  return {
      {"select_1", "SELECT 1", "SELECT 1"},
      {"by_id", "SELECT * FROM customers WHERE id = 4242",
       "SELECT * FROM customers WHERE id = 4242"},
      {"by_email", fmt::format("SELECT * FROM customers WHERE email = '{}'", row.email),
       fmt::format("SELECT * FROM customers WHERE email IN ('{}')", token.at(row.email))},
      {"first_name_in_10", fmt::format("SELECT * FROM customers WHERE first_name IN ({})", names),
       fmt::format("SELECT * FROM customers WHERE first_name IN ({})", name_tokens)},
  };
}

// SQLite alone: open the replica, run the statement, read up to 21 rows.
void run_sqlite(const fs::path& replica, const std::string& sql) {
  auto db = sql::Database::open(replica, sql::kReadOnly | sql::kNoMutex);
  if (!db) throw std::runtime_error(db.error().message());
  auto rows = db->prepare(sql);
  if (!rows) throw std::runtime_error(rows.error().message());
  for (int i = 0; i < 21; ++i) {
    auto more = rows->step();
    if (!more) throw std::runtime_error(more.error().message());
    if (!*more) break;
    for (int c = 0; c < rows->column_count(); ++c) benchmark::DoNotOptimize(rows->column_text(c));
  }
}

void BM_QueryWarm(benchmark::State& state) {
  const Dataset& d = dataset(kRows);
  const QueryCase c = query_cases(d)[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.name);
  Server& server = warm_server();
  server.call("data_query", {{"dataset", d.id}, {"sql", c.sql}});  // warms the server
  for (auto _ : state) server.call("data_query", {{"dataset", d.id}, {"sql", c.sql}});
  state.counters["peak_MB"] = server.peak_mb();
}
BENCHMARK(BM_QueryWarm)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuerySqliteAlone(benchmark::State& state) {
  const Dataset& d = dataset(kRows);
  const QueryCase c = query_cases(d)[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.name);
  for (auto _ : state) run_sqlite(store::replica_path(d.folder()), c.token_sql);
}
BENCHMARK(BM_QuerySqliteAlone)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first call of a new server: whatever it reads of the vault, it reads now.
void BM_QueryFirstCall(benchmark::State& state) {
  const Dataset& d = dataset(kRows);
  const QueryCase c = query_cases(d)[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.name);
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto server = std::make_unique<Server>();
    state.ResumeTiming();
    server->call("data_query", {{"dataset", d.id}, {"sql", c.sql}});
    state.PauseTiming();
    peak = std::max(peak, server->peak_mb());
    server.reset();
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_QueryFirstCall)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A lookup by primary key on vaults of growing size: the cost must not grow.
void BM_QueryByIdVaultSize(benchmark::State& state) {
  const Dataset& d = dataset(static_cast<size_t>(state.range(0)));
  Server& server = warm_server();
  const std::string sql = "SELECT * FROM customers WHERE id = 4242";
  server.call("data_query", {{"dataset", d.id}, {"sql", sql}});
  for (auto _ : state) server.call("data_query", {{"dataset", d.id}, {"sql", sql}});
  state.counters["vault_values"] = static_cast<double>(d.tokens.colvals.size());
}
BENCHMARK(BM_QueryByIdVaultSize)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(kRows)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// data_similar on the last names, given a token so that the calls spend no
// lookups: the token's real value is scored against every other last name.
void BM_SimilarLastName(benchmark::State& state) {
  const Dataset& d = dataset(kRows);
  Server& server = warm_server();
  std::vector<std::string> texts;
  for (size_t i = 0; i < 16; ++i) texts.push_back(d.tokens.token_of.at(d.real[i * 7919].last));
  server.call("data_similar", {{"dataset", d.id}, {"column", "last_name"}, {"text", texts[0]}});
  size_t n = 0;
  for (auto _ : state) {
    server.call("data_similar",
                {{"dataset", d.id}, {"column", "last_name"}, {"text", texts[n++ % texts.size()]}});
  }
  state.counters["peak_MB"] = server.peak_mb();
}
BENCHMARK(BM_SimilarLastName)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first data_similar call of a new server: it reads the vault's columns
// and counts the replica's last names, both kept for the calls after it.
void BM_SimilarFirstCall(benchmark::State& state) {
  const Dataset& d = dataset(kRows);
  const std::string text = d.tokens.token_of.at(d.real[4242].last);
  for (auto _ : state) {
    state.PauseTiming();
    auto server = std::make_unique<Server>();
    state.ResumeTiming();
    server->call("data_similar", {{"dataset", d.id}, {"column", "last_name"}, {"text", text}});
    state.PauseTiming();
    server.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SimilarFirstCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Times `call` on a new server per iteration that has answered one query
// (so that its query process runs and it knows the vault's column keys),
// then runs `after` untimed; the servers' peak is the counter peak_MB.
void time_on_new_servers(
    benchmark::State& state, const Dataset& d, const std::function<void(Server&)>& call,
    const std::function<void()>& after = [] {}) {
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto server = std::make_unique<Server>();
    server->call("data_query", {{"dataset", d.id}, {"sql", "SELECT 1"}});
    state.ResumeTiming();
    call(*server);
    state.PauseTiming();
    peak = std::max(peak, server->peak_mb());
    server.reset();
    after();
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
}

// The first data_similar call of a server that has answered one query: what
// it reads and builds for the similarity search, it does now.
void BM_SimilarCold(benchmark::State& state) {
  const Dataset& d = dataset(kRows);
  const std::string text = d.tokens.token_of.at(d.real[4242].last);
  time_on_new_servers(state, d, [&](Server& server) {
    server.call("data_similar", {{"dataset", d.id}, {"column", "last_name"}, {"text", text}});
  });
}
BENCHMARK(BM_SimilarCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

const std::string kExportSql = "SELECT * FROM customers WHERE id <= 200000";

// The first export of a new server, which has answered one query (so its
// query process runs): every token of the result is looked up in the vault
// file.
void BM_Export200kCold(benchmark::State& state) {
  const Dataset& d = dataset(kRows);
  const fs::path exports = scale_home() / "data" / "exports";
  time_on_new_servers(
      state, d,
      [&](Server& server) {
        server.call("data_export", {{"dataset", d.id}, {"sql", kExportSql}, {"title", "bench"}});
      },
      [&] { fs::remove_all(exports); });
}
BENCHMARK(BM_Export200kCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same export again on a warm server, which kept the lookups of the
// first one.
void BM_Export200k(benchmark::State& state) {
  const Dataset& d = dataset(kRows);
  Server& server = warm_server();
  const fs::path exports = scale_home() / "data" / "exports";
  server.call("data_export", {{"dataset", d.id}, {"sql", kExportSql}, {"title", "bench"}});
  fs::remove_all(exports);
  for (auto _ : state) {
    server.call("data_export", {{"dataset", d.id}, {"sql", kExportSql}, {"title", "bench"}});
    state.PauseTiming();
    fs::remove_all(exports);
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = server.peak_mb();
}
BENCHMARK(BM_Export200k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The sqlite3 shell writing the same rows with real values as CSV.
void BM_Export200kSqlite3Csv(benchmark::State& state) {
  const Dataset& d = dataset(kRows);
  for (auto _ : state) {
    auto child = platform::Child::spawn(
        "/usr/bin/sqlite3",
        {"-csv", "-header", store::original_path(d.folder()).string(), kExportSql},
        {.output = platform::Stream::Null});
    if (!child || !child->wait().success()) state.SkipWithError("sqlite3 -csv failed");
  }
}
BENCHMARK(BM_Export200kSqlite3Csv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The warm server's peak after every call above.
void BM_WarmServerPeak(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(warm_server().peak_mb());
  state.counters["peak_MB"] = warm_server().peak_mb();
}
BENCHMARK(BM_WarmServerPeak)->Iterations(1);

}  // namespace
