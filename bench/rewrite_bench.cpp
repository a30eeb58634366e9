// Speed of the value rewriter on a vault of realistic size, and of the LIKE
// matcher on a pattern that is exponential for a backtracking engine.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "store/like.hpp"
#include "store/rewrite.hpp"

namespace {

using kivo::store::ColumnValues;

// 50 columns of 10,000 values each.
ColumnValues vault_columns() {
  // The first 20 columns take these names and the other 30 are named field_20 to field_49, so
  // every column the realistic query names exists.
  static const std::vector<std::string> names = {
      "first_name", "last_name", "email",   "phone",  "iban",     "city",     "street",
      "customer",   "contact",   "account", "card",   "username", "password", "ip_address",
      "website",    "manager",   "owner",   "sender", "receiver", "recipient"};
  ColumnValues columns;
  for (int c = 0; c < 50; ++c) {
    std::string column = c < static_cast<int>(names.size()) ? names[static_cast<size_t>(c)]
                                                            : fmt::format("field_{}", c);
    for (int v = 0; v < 10'000; ++v) {
      // Each column gets 10,000 values such as "Value 17 of first_name " (note the trailing space)
      // with tokens name_1 to name_10000. The same tokens recur in every column, 500,000 pairs in
      // all.
      columns.add(column, fmt::format("Value {} of {} ", v, column), fmt::format("name_{}", v + 1));
    }
  }
  return columns;
}

// A function-local static, so the text is built once and every timed iteration reads the same
// string.
const std::string& realistic_query() {
  static const std::string sql =
      "SELECT c.first_name, c.last_name, o.total, o.created\n"
      "FROM customers c JOIN orders o ON o.customer_id = c.id\n"
      "WHERE LOWER(c.first_name) = 'value 17 of first_name'\n"
      "  AND c.email IN ('Value 3 of email', 'value 9999 of email', 'nobody@example.org')\n"
      "  AND TRIM(UPPER(c.city)) <> 'VALUE 5 OF CITY'\n"
      "  AND c.last_name LIKE '%of last_name%'\n"
      "  AND o.total > 100 AND o.note NOT LIKE '%refund%'\n"
      "  AND \"phone\" != '555 0100' AND [iban] NOT IN ('x', 'y', 12)\n"
      "ORDER BY o.created DESC LIMIT 50";
  return sql;
}

void BM_BuildRewriter(benchmark::State& state) {
  const ColumnValues columns = vault_columns();
  for (auto _ : state) {
    state.PauseTiming();
    // The build takes its columns by move, so each iteration copies the 500,000 pairs while the
    // clock is paused.
    ColumnValues copy = columns;
    state.ResumeTiming();
    auto rewriter = kivo::store::build_rewriter(std::move(copy));
    benchmark::DoNotOptimize(rewriter);
    state.PauseTiming();  // dropping the values is not the build's cost
    { auto dropped = std::move(rewriter); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildRewriter)->Unit(benchmark::kMillisecond);

void BM_RewriteRealisticQuery(benchmark::State& state) {
  const kivo::store::Rewriter rewriter = kivo::store::build_rewriter(vault_columns());
  for (auto _ : state) {
    uint64_t left = 1'000'000;
    auto result = kivo::store::rewrite_sql(rewriter, realistic_query(), left);
    // The run is marked failed if the rewrite fails or changes any number of values other than 6
    // in this query, so editing the query's literals means revisiting that count.
    if (!result || result->rewritten != 6) state.SkipWithError("unexpected rewrite");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RewriteRealisticQuery)->Unit(benchmark::kMillisecond);

// Many comparisons of one large column: each must cost a lookup, not a pass
// over the column's values (the rewrite runs while the lookup budget is held).
void BM_RewriteManyConditions(benchmark::State& state) {
  ColumnValues columns;
  for (int v = 0; v < 100'000; ++v) {
    columns.add("first_name", fmt::format("Name {}", v), fmt::format("name_{}", v + 1));
  }
  const kivo::store::Rewriter rewriter = kivo::store::build_rewriter(std::move(columns));
  std::string sql = "SELECT * FROM people WHERE first_name = 'name 0'";
  // This gives range(0) conditions in all: Arg(10) is the first plus 9 OR terms, Arg(5'000) is
  // 5,000. The literals are lowercase while the stored values start with "Name".
  for (int i = 1; i < state.range(0); ++i) sql += fmt::format(" OR first_name = 'name {}'", i);
  for (auto _ : state) {
    // Both arguments get the same budget of 20, far below the 5,000 conditions of the larger case.
    uint64_t left = 20;
    auto result = kivo::store::rewrite_sql(rewriter, sql, left);
    if (!result) state.SkipWithError("rewrite failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RewriteManyConditions)->Arg(10)->Arg(5'000)->Unit(benchmark::kMillisecond);

void BM_RewriteLongLiteral(benchmark::State& state) {
  const kivo::store::Rewriter rewriter = kivo::store::build_rewriter(vault_columns());
  // A literal of 1 << 20 = 1,048,576 characters comes before the condition on first_name, so the
  // rewrite must pass over it.
  const std::string sql = "SELECT * FROM t WHERE note = '" + std::string(1 << 20, 'x') +
                          "' AND first_name = 'value 1 of first_name'";
  for (auto _ : state) {
    uint64_t left = 20;
    benchmark::DoNotOptimize(kivo::store::rewrite_sql(rewriter, sql, left));
  }
  // The byte count covers the whole statement, about 1 MiB per iteration, so the report gives
  // throughput over SQL text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sql.size()));
}
BENCHMARK(BM_RewriteLongLiteral)->Unit(benchmark::kMillisecond);

void BM_LikePathological(benchmark::State& state) {
  // The value holds only 'a's and has no 'b', so the pattern never matches. A backtracking matcher
  // would try every placement of the seven leading wildcards.
  const kivo::store::LikePattern like("%a%a%a%a%a%a%a%b");
  const std::string value(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(like.matches(value));
  state.SetComplexityN(state.range(0));
}
// Range steps by the library's default factor of 8 from 1,024 to 1,048,576, and Complexity() fits
// the timings against the N set in the loop.
BENCHMARK(BM_LikePathological)->Range(1 << 10, 1 << 20)->Complexity();

void BM_LikeOverColumn(benchmark::State& state) {
  const ColumnValues columns = vault_columns();
  const auto& pairs = *columns.find("last_name");
  // Under LIKE rules '_' takes the 'e' and the last '%' takes the trailing space, so each of the
  // 10,000 values matches.
  const kivo::store::LikePattern like("%of last_nam_%");
  for (auto _ : state) {
    size_t hits = 0;
    for (const auto& pair : pairs) hits += like.matches(pair.value);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_LikeOverColumn)->Unit(benchmark::kMicrosecond);

}  // namespace
