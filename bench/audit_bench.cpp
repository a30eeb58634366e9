// The leak audit of a large dataset: 3,000,000 vault values (a million
// customers' names, addresses and phone numbers, many sharing first and
// last names) searched for in 1,000,000 replica notes of about 100
// characters, one in a hundred still holding a real name. Reported: the
// audit's time, and the audit's search alone (the values made ready, as the
// replica build does beside its other work).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "pseudo/audit.hpp"
#include "store/dataset_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

// Each customer adds three values (name, e-mail, phone), so the search holds 3,000,000 values
// against kNotes replica rows.
constexpr int kCustomers = 1000000;
constexpr int kNotes = 1000000;

// Turns a failed Result into an exception, prefixed with `what`, so setup stops at the first
// failing step.
void check(const Result<>& done, const char* what) {
  if (!done) throw std::runtime_error(std::string(what) + ": " + done.error().joined());
}

// Builds a replica database in a fresh temporary folder, removed again on destruction. values_
// holds each customer's name, e-mail and phone in that order; names_ supplies the real names
// planted in notes.
class Sample {
 public:
  Sample() {
    std::string pattern = (fs::temp_directory_path() / "kivo-audit-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    // A fixed seed makes each run build the same names, phones and notes.
    std::mt19937 random(17);
    // A few thousand first and last names made of syllables.
    const char* syllables[] = {"an", "ber", "ka",  "lin", "mo", "ra", "sen", "ti", "vo", "el",
                               "da", "gu",  "hal", "ir",  "jo", "ne", "os",  "pa", "qu", "stra"};
    // Reads n as three base-20 digits, lowest first, each picking a syllable, then capitalises the
    // first letter; for example, n = 21 gives "ber", "ber", "an", so "Berberan". First names draw
    // from 3,000 words and last names from 8,000, so many customers share names.
    auto name_word = [&](int n) {
      std::string w;
      for (int k = 0; k < 3; ++k, n /= 20) w += syllables[n % 20];
      w[0] = static_cast<char>(w[0] - 'a' + 'A');
      return w;
    };
    for (int i = 0; i < kCustomers; ++i) {
      const std::string first = name_word(static_cast<int>(random() % 3000));
      const std::string last = name_word(static_cast<int>(random() % 8000));
      names_.push_back(first + " " + last);
      values_.push_back(names_.back());
      values_.push_back(first + "." + last + std::to_string(i) + "@example.org");
      // 1000000 plus a value below 9000000 always gives a seven-digit number.
      values_.push_back("+49 170 " + std::to_string(1000000 + random() % 9000000));
    }
    auto db = sql::Database::open(store::replica_path(folder_), sql::kReadWrite | sql::kCreate);
    if (!db) throw std::runtime_error(db.error().message());
    check(db->exec("CREATE TABLE customers (id INTEGER, name TEXT, note TEXT)"), "creating");
    // All million inserts share one transaction, closed by the COMMIT below.
    check(db->exec("BEGIN"), "begin");
    auto insert = db->prepare("INSERT INTO customers VALUES (?1, ?2, ?3)");
    if (!insert) throw std::runtime_error(insert.error().message());
    for (int i = 1; i <= kNotes; ++i) {
      // About one note in a hundred gets a real full name from names_; the rest get a "name_"
      // placeholder.
      const std::string other = random() % 100 == 0
                                    ? names_[random() % names_.size()]
                                    : "name_" + std::to_string(random() % kCustomers);
      const std::string note = "Talked to " + other + " about the order " +
                               std::to_string(random() % 100000) + "; call back on phone_" +
                               std::to_string(i) + " next week, the invoice is paid.";
      // The statement is reset before each rebinding so that it can run again for the next row.
      check(insert->reset(), "reset");
      check(insert->bind_int(1, i), "bind");
      check(insert->bind_text(2, "name_" + std::to_string(i)), "bind");
      check(insert->bind_text(3, note), "bind");
      if (!insert->step()) throw std::runtime_error("insert failed");
    }
    check(db->exec("COMMIT"), "commit");
  }
  ~Sample() { fs::remove_all(folder_); }
  const fs::path& folder() const { return folder_; }
  // The views point into values_ and stay valid only while this Sample lives; the static instance
  // below lives for the whole process.
  std::vector<std::string_view> values() const {
    return std::vector<std::string_view>(values_.begin(), values_.end());
  }

 private:
  fs::path folder_;
  std::vector<std::string> names_, values_;
};

// The sample is built on its first use, before either benchmark's timed loop, and is shared by
// both benchmarks.
const Sample& sample() {
  static const Sample instance;
  return instance;
}

void BM_AuditReplica(benchmark::State& state) {
  const Sample& s = sample();
  const std::vector<std::string_view> values = s.values();
  for (auto _ : state) {
    // AuditSearch is built inside the timed loop, so this time includes preparing the values.
    auto audit = pseudo::audit_replica(s.folder(), pseudo::AuditSearch(values));
    if (!audit) throw std::runtime_error(audit.error().joined());
    state.counters["left_full"] = static_cast<double>(audit->left_full);
  }
}
BENCHMARK(BM_AuditReplica)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_AuditSearchOnly(benchmark::State& state) {
  const Sample& s = sample();
  const std::vector<std::string_view> values = s.values();
  for (auto _ : state) {
    // Building the search and opening the replica read-only happen while timing is paused, so only
    // audit_open_replica is measured.
    state.PauseTiming();
    pseudo::AuditSearch search(values);
    auto replica = sql::Database::open(store::replica_path(s.folder()), sql::kReadOnly);
    if (!replica) throw std::runtime_error(replica.error().joined());
    state.ResumeTiming();
    auto audit = pseudo::audit_open_replica(std::move(*replica), std::move(search));
    if (!audit) throw std::runtime_error(audit.error().joined());
  }
}
BENCHMARK(BM_AuditSearchOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
