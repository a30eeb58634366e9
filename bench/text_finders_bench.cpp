// The free-text finders over about 1 MB of letters, notes and mails: the
// scanner's rules with the display names, the known-value finder and the
// labelled-value finder, in MB/s. Adversarial texts (a megabyte of capitals
// before an address, "a." and "1:" repeated) go through every finder once
// per iteration and must stay well under a second each.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/pattern.hpp"
#include "detect/dates.hpp"
#include "detect/doc_patterns.hpp"
#include "detect/known_values.hpp"
#include "detect/labeled_values.hpp"
#include "detect/text_scanner.hpp"

namespace kivo::detect {
namespace {

// 1,048,576 bytes; each corpus and adversarial text here is built to about this size.
constexpr size_t kMegabyte = 1 << 20;

const std::vector<std::string> kGiven = {"Anna", "Tamsin", "Jörg", "Åsa", "Mehmet", "Claire"};
const std::vector<std::string> kFamily = {"Berg",  "van Rell", "Müller",
                                          "Öberg", "Yıldız",   "Dubois"};

// Appends a letter, a note and a mail in turn, with i % 3 choosing 0, 1 or 2. The size is checked
// only between blocks, so the result overshoots size by up to one block.
std::string corpus(size_t size) {
  // A fixed seed makes the corpus identical on every run, so timings compare across runs.
  std::mt19937 random(42);
  auto pick = [&](const std::vector<std::string>& from) {
    // Draws an index from 0 to from.size() - 1 inclusive.
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  auto digits = [&](int n) {
    std::string d;
    // Each digit is random() % 10 added to '0', so digits(7) yields seven characters from 0 to 9.
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + random() % 10);
    return d;
  };
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    std::string given = pick(kGiven), family = pick(kFamily);
    switch (i % 3) {
      case 0:  // a letter
        text += "Dear Mrs " + family +
                ",\n\nthank you for your letter of 12.03.2024. As agreed "
                "on 3 March, we will transfer the amount to IBAN DE89 3704 0044 0532 0130 00 "
                "before the end of the month. Please call " +
                given + " on +49 170 " + digits(7) +
                " if anything is unclear.\n\nKind regards,\nDr. A. " + family +
                "\nMain Street 12, 10115 Berlin\n\n";
        break;
      case 1:  // a note with fields
        text += "# Visit report\n\n- **Name:** " + given + " " + family +
                "\n- Customer no: " + digits(6) + "\n- Date of birth: 0" + digits(1) + ".1" +
                digits(1) + ".19" + digits(2) + "\n| Phone: | 0171 " + digits(7) +
                " |\n\nNotes: Spoke with " + given + " " + family +
                " about the contract renewal; card 4111 1111 1111 1111 was declined, "
                "see https://kivo.example/case/" +
                digits(5) + ".\n\n";
        break;
      default:  // a mail
        text += "From: \"" + family + ", " + given + "\" <" + given + "." + digits(2) +
                "@mail.example.org>\nTo: Claire Dubois <claire@example.com>\nSubject: Re: "
                "order " +
                digits(8) +
                "\n\nHi Claire,\nthe server at 10.20.30.40 answered at "
                "10:30:45 from fe80::1. " +
                given + " wrote: call me at 0171-" + digits(7) + ".\n\n";
        break;
    }
  }
  return text;
}

// Built once on first use and shared by every benchmark, so building the rules is never timed.
const TextScanner& scanner() {
  static const TextScanner s = build_text_scanner();
  return s;
}
const DocPatterns& doc_patterns() {
  static const DocPatterns p = build_doc_patterns();
  return p;
}

// The names' texts, which the known values view.
struct Names {
  // names pairs the i-th given name with the i-th family name, "Anna Berg" through "Claire
  // Dubois"; tokens runs from name_1 to name_6 in step.
  std::vector<std::string> names, tokens;
  Names() {
    for (size_t i = 0; i < kGiven.size(); ++i) {
      names.push_back(kGiven[i] + " " + kFamily[i]);
      tokens.push_back("name_" + std::to_string(i + 1));
    }
  }
};

std::vector<KnownValue> known_values() {
  static const Names names;
  std::vector<KnownValue> values;
  for (size_t i = 0; i < names.names.size(); ++i)
    values.push_back({names.names[i], names.tokens[i]});
  values.push_back({"+49 170 1234567", "phone_1"});
  values.push_back({"claire@example.com", "email_1"});
  values.push_back({"DE89 3704 0044 0532 0130 00", "iban_1"});
  // A lowercase copy of "Anna Berg" under its own token, so the finder meets two known values that
  // differ only in case.
  values.push_back({"anna berg", "name_9"});
  return values;
}

// Every rule, the e-mail list and the display names, as the free-text pass runs them.
void scan(const std::string& text) {
  // The rules run on a checked subject, so the text must be valid UTF-8; a failure here ends the
  // benchmark with an exception.
  auto subject = Subject::check(text);
  if (!subject) throw InternalFailure("benchmark text is not UTF-8");
  size_t found = 0;
  for (const auto& [kind, pattern] : scanner().rules) {
    auto matches = pattern.find_all(*subject);
    if (!matches) throw InternalFailure(matches.error().message());
    // Match counts are summed into one number that DoNotOptimize consumes, so no finder's work can
    // be dropped.
    found += matches->size();
  }
  auto emails = collect_emails(scanner(), text);
  if (!emails) throw InternalFailure(emails.error().message());
  found += emails->size() + find_display_names(text).size();
  benchmark::DoNotOptimize(found);
}

void known(const std::string& text, const std::vector<KnownValue>& values) {
  auto found = find_known_values(scanner(), text, values);
  if (!found) throw InternalFailure(found.error().message());
  benchmark::DoNotOptimize(found->size());
}

void labeled(const std::string& text) {
  auto found = find_labeled_values(doc_patterns(), text);
  if (!found) throw InternalFailure(found.error().message());
  benchmark::DoNotOptimize(found->size());
}

void BM_ScannerRules(benchmark::State& state) {
  // Static, so the corpus is built once outside the timed loop; each corpus benchmark holds its
  // own copy made from the same seed.
  static const std::string text = corpus(kMegabyte);
  for (auto _ : state) scan(text);
  // Bytes per iteration times iterations gives the MB/s figure, e.g. 10 iterations of about 1 MB
  // report about 10 MB processed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScannerRules)->Unit(benchmark::kMillisecond);

void BM_FindKnownValues(benchmark::State& state) {
  static const std::string text = corpus(kMegabyte);
  // Built before the loop, so each iteration only searches.
  const std::vector<KnownValue> values = known_values();
  for (auto _ : state) known(text, values);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindKnownValues)->Unit(benchmark::kMillisecond);

void BM_FindLabeledValues(benchmark::State& state) {
  static const std::string text = corpus(kMegabyte);
  for (auto _ : state) labeled(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindLabeledValues)->Unit(benchmark::kMillisecond);

void BM_FindDates(benchmark::State& state) {
  static const std::string text = corpus(kMegabyte);
  // A failed build of the month words throws before any timing starts.
  auto words = MonthWords::build({"march", "mar", "marzo", "juni", "october"});
  if (!words) throw InternalFailure(words.error().message());
  for (auto _ : state) {
    auto found = find_dates(doc_patterns(), text, *words);
    if (!found) throw InternalFailure(found.error().message());
    benchmark::DoNotOptimize(found->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindDates)->Unit(benchmark::kMillisecond);

std::string repeated(std::string_view piece, size_t size) {
  std::string text;
  // One extra piece of capacity covers the last append, which can pass size by less than one
  // piece. For "a." and "1:" the target 1,048,576 is even, so the text ends exactly at size.
  text.reserve(size + piece.size());
  while (text.size() < size) text += piece;
  return text;
}

// Every finder over one adversarial text.
void all_finders(benchmark::State& state, const std::string& text) {
  // Besides a name, there are two values that match runs of the adversarial texts themselves.
  const std::vector<KnownValue> values = {
      {"Anna Berg", "name_1"}, {"a.a.a.a.a.a.a.a", "name_2"}, {"1:1:1:1:1", "id_1"}};
  // Each iteration runs the three finders in order on the same text, so the reported time is their
  // sum.
  for (auto _ : state) {
    scan(text);
    known(text, values);
    labeled(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_AdversarialCapitalsBeforeAnAddress(benchmark::State& state) {
  static const std::string text = std::string(kMegabyte, 'A') + "! <a@b.c>";
  all_finders(state, text);
}
BENCHMARK(BM_AdversarialCapitalsBeforeAnAddress)->Unit(benchmark::kMillisecond);

void BM_AdversarialLetterAndFullStop(benchmark::State& state) {
  static const std::string text = repeated("a.", kMegabyte);
  all_finders(state, text);
}
BENCHMARK(BM_AdversarialLetterAndFullStop)->Unit(benchmark::kMillisecond);

void BM_AdversarialDigitAndColon(benchmark::State& state) {
  static const std::string text = repeated("1:", kMegabyte);
  all_finders(state, text);
}
BENCHMARK(BM_AdversarialDigitAndColon)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo::detect
