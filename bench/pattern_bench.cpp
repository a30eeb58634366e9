// Searches over texts of about 1 MB: all matches are found in time linear in
// the text (the subject is checked once, not at every search), and the SQL
// literal pattern takes a 1 MB quoted literal in one piece.
#include <benchmark/benchmark.h>

#include <string>

#include "base/error.hpp"
#include "base/pattern.hpp"

namespace kivo {
namespace {

constexpr size_t kMegabyte = 1 << 20;

// Prose in several scripts with numbers, addresses and punctuation.
std::string mixed_text(size_t size) {
  const std::string piece =
      "Mira \u00C5kesson (mira.akesson@example.no) wrote on 12.03.2024 at "
      "https://kivo.example/a?b=1. "
      "\u00ABLe caf\u00E9 d\u00E9j\u00E0 ferm\u00E9\u00BB \u2014 \u039F\u0394\u039F\u03A3 "
      "\u6771\u4EAC 42, tel +47 22 33 44 55, ref AB1234567; e\u0301t\u00E9 O\u2019Neil's\n";
  std::string text;
  while (text.size() < size) text += piece;
  return text;
}

Subject subject_of(const std::string& text) {
  auto s = Subject::check(text);
  if (!s) throw InternalFailure("benchmark text is not UTF-8");
  return *s;
}

void find_all_over(benchmark::State& state, const Pattern& p, const std::string& text) {
  Subject s = subject_of(text);
  size_t found = 0;
  for (auto _ : state) {
    auto all = p.find_all(s);
    if (!all) {
      state.SkipWithError(all.error().message().c_str());
      return;
    }
    found = all->size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["matches"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_WordFindAll(benchmark::State& state) {
  static const std::string text = mixed_text(kMegabyte);
  find_all_over(state, Pattern::fixed("\\w[\\w'\u2019-]*"), text);
}
BENCHMARK(BM_WordFindAll)->Unit(benchmark::kMillisecond);

// The scanner rules that begin with \b: the boundary costs look-arounds at
// every position the search tries.
void BM_BoundaryRulesFindAll(benchmark::State& state) {
  static const std::string text = mixed_text(kMegabyte);
  const char* const rules[] = {
      "\\b(?:https?://|www\\.)[^\\s<>\"']+",
      "\\b(?:\\d{1,3}\\.){3}\\d{1,3}\\b",
      "\\b\\d(?:[ -]?\\d){12,18}\\b",
      "(?:\\+|\\b)\\d[\\d ().-]{5,}\\d\\b",
  };
  find_all_over(state, Pattern::fixed(rules[state.range(0)]), text);
}
BENCHMARK(BM_BoundaryRulesFindAll)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_EmailFindAll(benchmark::State& state) {
  static const std::string text = mixed_text(kMegabyte);
  find_all_over(state, Pattern::fixed("[\\w.+-]+@[\\w-]+(?:\\.[\\w-]+)+"), text);
}
BENCHMARK(BM_EmailFindAll)->Unit(benchmark::kMillisecond);

// One run of 1 MB of word characters, then an address: a search that starts
// inside the run cannot succeed, and must not rescan the run from every start.
void BM_EmailAfterLongRun(benchmark::State& state) {
  static const std::string text = std::string(kMegabyte, 'a') + " @b.c a@b.c";
  find_all_over(state, Pattern::fixed("[\\w.+-]+@[\\w-]+(?:\\.[\\w-]+)+"), text);
}
BENCHMARK(BM_EmailAfterLongRun)->Unit(benchmark::kMillisecond);

// A quoted literal of 1 MB, without and with doubled quotes inside.
void BM_LiteralOnQuotedMegabyte(benchmark::State& state) {
  std::string body;
  const std::string piece = state.range(0) == 0 ? "abcdefgh" : "ab''cd''";
  while (body.size() < kMegabyte) body += piece;
  std::string text = "x IN ('" + body + "', 7)";
  find_all_over(state, Pattern::fixed("'(?:[^']++|'')*'|-?\\d+(?:\\.\\d+)?"), text);
}
BENCHMARK(BM_LiteralOnQuotedMegabyte)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
