// Scoring one text against every candidate of a column, as one similarity
// lookup does: 10,000 e-mail-like values, then the filter, order and cut;
// and the search of a vault column of a million distinct e-mails (those of
// the realistic data), its forms built beforehand as a warm server holds them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "store/similar.hpp"
#include "store/vault_cache.hpp"
#include "support/realistic_data.hpp"

namespace {

std::vector<kivo::store::ValueToken> candidates(size_t count) {
  static const char* const kFirst[] = {"anna", "jörg", "marie", "lukas", "sofia", "ben", "émile"};
  static const char* const kLast[] = {"schmidt", "müller", "meyer", "weber", "novak", "rossi"};
  static const char* const kHost[] = {"example.com", "mail.de", "post.example.org"};
  std::mt19937 random(7);
  std::vector<kivo::store::ValueToken> pairs;
  pairs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    pairs.push_back({fmt::format("{}.{}{}@{}", kFirst[random() % 7], kLast[random() % 6],
                                 random() % 1000, kHost[random() % 3]),
                     fmt::format("email_{}", i + 1)});
  }
  return pairs;
}

void BM_ScoreCandidates(benchmark::State& state) {
  auto pairs = candidates(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto matches = kivo::store::best_matches(
        kivo::store::score_candidates(pairs, "Marie.Mueller@mail.de", nullptr));
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScoreCandidates)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_BestCandidatesEmails(benchmark::State& state) {
  const auto rows = static_cast<uint64_t>(state.range(0));
  kivo::store::ColumnPairs pairs;
  for (uint64_t row = 1; row <= rows; ++row) {
    pairs.add(kivo::bench::customer(row).email, fmt::format("email_{}", row));
  }
  const kivo::store::VaultColumn column(std::move(pairs));
  column.lowered();
  uint64_t row = 0;
  for (auto _ : state) {
    row = (row + 7919) % rows;
    const std::string query(column.pairs()[row].value);
    const std::string token(column.pairs()[row].token);
    benchmark::DoNotOptimize(kivo::store::best_candidates(column, query, &token));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BestCandidatesEmails)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two long texts: the cost of one comparison grows with the product of the
// lengths at every level of the block matching.
void BM_SimilarityLongTexts(benchmark::State& state) {
  std::string a, b;
  std::mt19937 random(11);
  for (int64_t i = 0; i < state.range(0); ++i) {
    a += static_cast<char>('a' + random() % 8);
    b += static_cast<char>('a' + random() % 8);
  }
  for (auto _ : state) benchmark::DoNotOptimize(kivo::store::similarity(a, b));
}
BENCHMARK(BM_SimilarityLongTexts)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
