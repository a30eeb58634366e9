#include "store/query_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "store/render.hpp"
#include "support/child.hpp"
#include "support/sandbox_database.hpp"

namespace kivo::store {
namespace {

namespace fs = std::filesystem;

// The query processes of this test run that are still there, zombies included.
int query_processes_left() {
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold blanks, so read after ")".
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (parent != ::getpid()) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(kQueryMode) != std::string::npos || state == 'Z') ++found;
  }
  return found;
}

// The sandbox tests' database, with statements in query processes too.
class QueryProcessTest : public kivo::testing::SandboxDatabaseTest {
 protected:
  void TearDown() override { set_query_program(std::nullopt); }

  const fs::path program_ = testing::kivo_data_exe();
};

// "error: {message}" or the result written out whole, to compare and print.
std::string describe(const Result<QueryResult>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out = fmt::format("truncated {}\n{}", r->truncated, render_header(r->columns));
  for (const auto& row : r->rows) {
    out += "\n";
    for (const sql::SqlValue& v : row) {
      out += fmt::format("[{}:{}]", v.index(), value_to_text(v));
      if (const auto* blob = std::get_if<sql::Blob>(&v)) out += blob->bytes;
    }
  }
  return out;
}

// A packed result described as the same result given as values, once its
// blocks are found to hold whole rows and to count them and their texts.
std::string describe(const Result<PackedResult>& r) {
  if (!r) return describe(Result<QueryResult>(fail(r.error())));
  QueryResult values{r->columns, {}, r->truncated};
  for (const PackedResult::Block& block : r->blocks) {
    size_t at = 0;
    uint64_t texts = 0;
    for (uint64_t row = 0; row < block.rows; ++row) {
      auto& cells = values.rows.emplace_back();
      for (size_t i = 0; i < r->columns.size(); ++i) {
        std::optional<CellView> cell = unpack_cell(block.cells, at);
        if (!cell) return "a packed cell is missing";
        struct Visitor {
          sql::SqlValue operator()(std::monostate) const { return std::monostate{}; }
          sql::SqlValue operator()(int64_t v) const { return v; }
          sql::SqlValue operator()(double v) const { return v; }
          sql::SqlValue operator()(std::string_view v) const { return std::string(v); }
          sql::SqlValue operator()(const BlobCell& v) const {
            return sql::Blob{std::string(v.bytes)};
          }
        };
        cells.push_back(std::visit(Visitor{}, *cell));
        texts += std::holds_alternative<std::string_view>(*cell) ? 1 : 0;
      }
    }
    if (at != block.cells.size()) return "packed bytes are left over";
    if (texts != block.texts) return "a block miscounts its texts";
  }
  if (values.rows.size() != r->rows) return "the blocks miscount the rows";
  return describe(Result<QueryResult>(std::move(values)));
}

std::string describe(const Result<QueryPreview>& r) {
  if (!r) return "error: " + r.error().message();
  return fmt::format("truncated {}\n{}", r->truncated, render_preview(*r));
}

// Every answer through a query process is the answer of this process, byte
// for byte: values (also packed), rendering, order, the row cap and SQLite's
// own errors.
TEST_F(QueryProcessTest, AnswersAsInThisProcess) {
  struct Case {
    std::string sql;
    std::optional<uint64_t> cap;
  };
  const std::vector<Case> cases = {
      {"SELECT n, s FROM t ORDER BY n DESC", 20},
      {"SELECT n, s FROM t LIMIT 20", 20},
      {"SELECT n FROM t", std::nullopt},
      {"SELECT NULL, 42, -9223372036854775808, 1.5, -0.0, 1e300, 0.1, 'é', x'00010203', "
       "zeroblob(3), '', CAST(x'c328' AS TEXT), 'a' AS x, 'b' AS x",
       20},
      {"SELECT printf('%.*c', 250, 'x') || 'é' AS long, 'line\none | two' AS text", 20},
      // Many blocks of rows, and rows larger than a block between them.
      {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 20000) "
       "SELECT n, CASE WHEN n % 5000 = 0 THEN printf('%.*c', 300000, 'y') ELSE 'row ' || n END, "
       "NULL, n * 0.5 FROM c",
       std::nullopt},
      {"SELECT s, length(s) FROM bad", 20},
      {"  SELECT 1 ;; ", 20},
      {"SELECT 1; -- a comment", 20},
      {"SELECT * FROM nowhere", 20},
      {"SELECT 1 FROM", 20},
      {"SELECT 1; SELECT 2", 20},
      {"DELETE FROM t", 20},
      {"SELECT n FROM t WHERE n = ?1", 20},
      {"ATTACH 'other.sqlite' AS other", 20},
      {"", 20},
      {"-- nothing", 20},
      {"PRAGMA hard_heap_limit = 1", 20},
      {"SELECT zeroblob(300000000)", 20},
      {"SELECT randomblob(999999999), randomblob(999999999)", 20},
  };
  std::vector<std::string> here, shown;
  size_t failures = 0;
  for (const Case& c : cases) {
    here.push_back(describe(run_query(path_, c.sql, c.cap, 60)));
    shown.push_back(describe(preview_query(path_, c.sql, c.cap, 60)));
    EXPECT_EQ(describe(run_query_packed(path_, c.sql, c.cap, 60)), here.back()) << c.sql;
    if (here.back().starts_with("error: ")) ++failures;
  }
  // From here on one warm process answers them all, one after another.
  set_query_program(program_);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].sql);
    EXPECT_EQ(describe(run_query(path_, cases[i].sql, cases[i].cap, 60)), here[i]);
    EXPECT_EQ(describe(preview_query(path_, cases[i].sql, cases[i].cap, 60)), shown[i]);
    EXPECT_EQ(describe(run_query_packed(path_, cases[i].sql, cases[i].cap, 60)), here[i]);
  }
  set_query_program(std::nullopt);
  // The table covers both answers.
  EXPECT_GT(failures, 5u);
  EXPECT_LT(failures, cases.size() - 5);
  EXPECT_EQ(query_processes_left(), 0);
}

// Each block of a packed result but the last is told once, in order, when
// no row will join it, and stays where and as it was told; a statement that
// fails later leaves the rows read before it.
TEST_F(QueryProcessTest, TellsEachBlockOnceNoRowWillJoinIt) {
  const std::string rows =
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 30000) "
      "SELECT n, 'row ' || n, CASE n WHEN {} THEN abs(-9223372036854775807 - 1) END FROM c";
  for (bool child : {false, true}) {
    set_query_program(child ? std::optional(program_) : std::nullopt);
    for (int fails_at : {0, 29000}) {
      SCOPED_TRACE(fmt::format("child {} fails at {}", child, fails_at));
      PackedResult result;
      std::vector<std::pair<const PackedResult::Block*, std::string>> told;
      auto ran = run_query_packed(
          path_, fmt::format(fmt::runtime(rows), fails_at), std::nullopt, 60, result,
          [&](const PackedResult::Block& block) { told.emplace_back(&block, block.cells); });
      ASSERT_EQ(ran.has_value(), fails_at == 0);
      if (!ran) {
        EXPECT_EQ(ran.error().message(), "integer overflow");
      }
      ASSERT_GT(result.blocks.size(), 3u);
      ASSERT_EQ(told.size(), result.blocks.size() - 1);
      uint64_t rows_read = 0;
      for (size_t b = 0; b < result.blocks.size(); ++b) {
        rows_read += result.blocks[b].rows;
        if (b == told.size()) break;
        EXPECT_EQ(told[b].first, &result.blocks[b]);
        EXPECT_TRUE(told[b].second == result.blocks[b].cells);
      }
      EXPECT_EQ(rows_read, result.rows);
      EXPECT_EQ(result.rows, fails_at == 0 ? 30000u : 28999u);
    }
  }
}

// One step of SQLite can outlast any progress handler: the process running
// it is killed once the deadline has passed by the margin.
TEST_F(QueryProcessTest, StatementPastItsDeadlineIsInterruptedAndLeavesNoProcess) {
  const std::string runaway = "SELECT instr(zeroblob(100000000), zeroblob(120000) || x'01')";
  auto shown = preview_query_in_child(program_, path_, runaway, 20, 1);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().message(), "interrupted");
  auto values = run_query_in_child(program_, path_, runaway, std::nullopt, 1);
  ASSERT_FALSE(values.has_value());
  EXPECT_EQ(values.error().message(), "interrupted");
  EXPECT_EQ(query_processes_left(), 0);
}

// A value past the length bound, or a statement past the memory bound, is an
// error naming the bound; the next statement runs as ever.
TEST_F(QueryProcessTest, StatementsPastTheMemoryBoundsFailAndTheNextRuns) {
  set_query_program(program_);
  auto blobs = preview_query(path_, "SELECT zeroblob(999999999) FROM t LIMIT 20", 20, 60);
  ASSERT_FALSE(blobs.has_value());
  EXPECT_EQ(blobs.error().message(), "string or blob too big: a value may hold at most 256 MiB");
  auto count = preview_query(path_, "SELECT count(*) FROM t", 20, 60);
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(count->rows, std::vector<std::string>{"25"});

  // Six blobs of 200 MB in one row, each within the value bound, together
  // past the memory SQLite may take in the process.
  const std::string six =
      "SELECT zeroblob(200000000) AS a, zeroblob(200000000) AS b, zeroblob(200000000) AS c, "
      "zeroblob(200000000) AS d, zeroblob(200000000) AS e, zeroblob(200000000) AS f";
  auto shown = preview_query(path_, six, 20, 60);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().message(), "out of memory: a query may use at most 1024 MiB");
  auto bytes = run_query(path_, six, std::nullopt, 60);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().message(), "out of memory: a query may use at most 1024 MiB");
  count = preview_query(path_, "SELECT count(*) FROM t", 20, 60);
  ASSERT_TRUE(count.has_value()) << count.error().message();
}

}  // namespace
}  // namespace kivo::store
