// data_query end to end on a warm server: the MCP session code serving over
// pipes, one tools/call written and its answer line read per iteration, with
// statements run in this process (as before query processes existed) and in
// a query process. Datasets: the sample home's customers, and a copy of it
// whose replica holds 1,000,000 customers.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/sqlite.hpp"
#include "platform/io.hpp"
#include "platform/runtime.hpp"
#include "server/data_server.hpp"
#include "server/protocol.hpp"
#include "server/session.hpp"
#include "server/tools.hpp"
#include "store/query_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

constexpr int kMillionRows = 1000000;

// A home with data/customers (the sample) and data/million, built once.
class Home {
 public:
  Home() {
    sql::configure_process();
    std::string pattern = (fs::temp_directory_path() / "kivo-query-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    const fs::path sample = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/home/data/customers";
    fs::create_directories(folder_ / "data");
    fs::copy(sample, folder_ / "data/customers", fs::copy_options::recursive);
    fs::copy(sample, folder_ / "data/million", fs::copy_options::recursive);
    const fs::path replica = folder_ / "data/million/replica.sqlite";
    auto db = sql::Database::open(replica, sql::kReadWrite);
    if (!db) throw std::runtime_error(db.error().message());
    auto made = db->exec(fmt::format(
        "DELETE FROM customers;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {})"
        "  INSERT INTO customers SELECT i, 'name_' || (i % 5000), 'name_' || (i % 7000),"
        "  'email_' || i, 'city ' || (i % 300), 'note ' || i FROM k",
        kMillionRows));
    if (!made) throw std::runtime_error(made.error().message());
    ::setenv("KIVO_HOME", folder_.c_str(), 1);
  }
  ~Home() { fs::remove_all(folder_); }

 private:
  fs::path folder_;
};

// A server in this process, past its handshake, behind two pipes.
class Session {
 public:
  Session() : runtime_(4) {
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) throw std::runtime_error("pipe failed");
    answers_.emplace(out_[0]);
    server_.tools = server::tool_router();
    served_ = std::async(std::launch::async,
                         [this] { return server::serve(in_[0], out_[1], server_, runtime_); });
    send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1.0"}}})");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    answers_->next();
  }
  ~Session() {
    ::close(in_[1]);
    served_.wait();
    for (int fd : {in_[0], out_[0], out_[1]}) ::close(fd);
  }
  void send(const std::string& line) {
    if (!platform::write_all(in_[1], line + "\n")) throw std::runtime_error("write failed");
  }
  std::string answer() { return answers_->next().value_or(""); }

 private:
  int in_[2], out_[2];
  platform::Runtime runtime_;
  server::DataServer server_;
  std::future<Result<>> served_;
  std::optional<server::LineReader> answers_;
};

// Args: the dataset (0 the sample, 1 a million rows) and where statements run
// (0 this process, 1 a query process).
void BM_DataQueryOnAWarmServer(benchmark::State& state) {
  static const Home home;
  const char* dataset = state.range(0) == 0 ? "customers" : "million";
  if (state.range(1) == 0)
    store::set_query_program(std::nullopt);
  else
    store::set_query_program(fs::path(KIVO_DATA_EXE));
  Session session;
  const std::string call = fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"data_query","arguments":{{"dataset":"{}","sql":"SELECT id, first_name, email, city FROM customers WHERE first_name = 'Mira' ORDER BY id"}}}}}})",
      dataset);
  session.send(call);  // warms the page cache and, with them, a query process
  if (const std::string first = session.answer();
      first.find(R"("isError":false)") == std::string::npos)
    state.SkipWithError(first.c_str());
  for (auto _ : state) {
    session.send(call);
    benchmark::DoNotOptimize(session.answer());
  }
  store::set_query_program(std::nullopt);
}
BENCHMARK(BM_DataQueryOnAWarmServer)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"million", "child"})
    ->Unit(benchmark::kMillisecond);

// The cost of a cold query process: started, one statement answered, ended.
void BM_QueryProcessStart(benchmark::State& state) {
  static const Home home;
  const fs::path replica =
      fs::path(::getenv("KIVO_HOME")) / "data" / "customers" / "replica.sqlite";
  for (auto _ : state) {
    auto result = store::run_query_in_child(fs::path(KIVO_DATA_EXE), replica, "SELECT 1", 20, 10);
    if (!result) state.SkipWithError(result.error().message().c_str());
  }
}
BENCHMARK(BM_QueryProcessStart)->Unit(benchmark::kMillisecond);

}  // namespace
