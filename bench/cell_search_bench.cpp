// The searches every free-text cell of a large import goes through, on
// the realistic customers (support/realistic_data.hpp): the known-value
// index's candidates for a note, with the names, e-mail addresses, phone
// numbers and IBANs of a million customers indexed, and the whole-word
// search of their distinctive values (those with a digit) in it; and the
// whole-word search of all the values (names too) in the short cells of a
// replica (tokens, cities, dates), as the leak audit reads them. In cells
// per second; the sets are built once, before the first run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/literal_set.hpp"
#include "detect/known_values.hpp"
#include "detect/text_scanner.hpp"
#include "support/realistic_data.hpp"

namespace kivo {
namespace {

constexpr uint64_t kCustomers = 1'000'000;
constexpr uint64_t kNotes = 20'000;

struct Data {
  detect::TextScanner scanner = detect::build_text_scanner();
  std::vector<std::string> values;  // first and last names, e-mails, phones, IBANs
  std::vector<std::string> notes;
  detect::KnownValueIndex index;
  LiteralSet distinctive{std::vector<std::string>{}};
  LiteralSet audited{std::vector<std::string>{}};
  std::vector<std::string> short_cells;

  Data() {
    for (uint64_t n = 0; n < bench::kFirstNames; ++n) values.push_back(bench::first_name(n));
    for (uint64_t n = 0; n < bench::kLastNames; ++n) values.push_back(bench::last_name(n));
    std::vector<std::string> with_digits;
    for (uint64_t row = 1; row <= kCustomers; ++row) {
      bench::Customer c = bench::customer(row);
      for (std::string* v : {&c.email, &c.phone, &c.iban}) {
        with_digits.push_back(*v);
        values.push_back(std::move(*v));
      }
    }
    for (uint64_t row = 1; row <= kNotes; ++row)
      notes.push_back(bench::note(row * 7919 % kCustomers + 1, kCustomers));
    std::vector<uint32_t> ids(values.size());
    for (uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
    index.add_all_and_seal(
        scanner, ids, [&](uint32_t id) { return std::string_view(values[id]); }, 4);
    // Longest first, as the text pass orders them.
    std::stable_sort(
        with_digits.begin(), with_digits.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    distinctive = LiteralSet(with_digits);
    std::vector<std::string> all = values;
    std::stable_sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
    audited = LiteralSet(all);
    for (uint64_t row = 1; row <= kNotes; ++row) {
      const bench::Customer c = bench::customer(row);
      for (std::string cell :
           {fmt::format("name_{}", row % 3000), fmt::format("name_{}", row),
            fmt::format("email_{}", row), fmt::format("phone_{}", row), fmt::format("iban_{}", row),
            c.street, c.city, c.birth_date, std::string("shipped")})
        short_cells.push_back(std::move(cell));
    }
  }
};

const Data& data() {
  static const Data d;
  return d;
}

void BM_KnownValueCandidates(benchmark::State& state) {
  const Data& d = data();
  std::vector<uint32_t> out;
  size_t found = 0;
  for (auto _ : state) {
    for (const std::string& note : d.notes) {
      if (!d.index.candidates(d.scanner, note, out)) state.SkipWithError("candidates failed");
      found += out.size();
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d.notes.size()));
}
BENCHMARK(BM_KnownValueCandidates)->Unit(benchmark::kMillisecond);

void search_whole_words(benchmark::State& state, const LiteralSet& set,
                        const std::vector<std::string>& cells) {
  std::vector<LiteralSet::Hit> hits;
  size_t found = 0;
  for (auto _ : state) {
    for (const std::string& cell : cells) {
      hits.clear();
      set.find_words(cell, hits);
      found += hits.size();
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cells.size()));
}

void BM_DistinctiveWholeWords(benchmark::State& state) {
  search_whole_words(state, data().distinctive, data().notes);
}
BENCHMARK(BM_DistinctiveWholeWords)->Unit(benchmark::kMillisecond);

void BM_AuditedShortCells(benchmark::State& state) {
  search_whole_words(state, data().audited, data().short_cells);
}
BENCHMARK(BM_AuditedShortCells)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
