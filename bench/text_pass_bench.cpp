// Free-text rewriting without a model: pseudonymize_text on generated notes
// of customers, and the whole free-text pass over a table of 100,000 such
// rows. Both report MB of text per minute (single-threaded, so per core).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "detect/text_scanner.hpp"
#include "pseudo/pseudonymize.hpp"
#include "pseudo/text_pass.hpp"
#include "pseudo/tokens.hpp"
#include "store/meta.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

// One generated row: the three identifier fields and a free-text note that may mention them.
struct Customer {
  std::string name, email, phone, note;
};

const char* const kSyllables[] = {"ka", "lo", "mi", "ra", "ten", "bor", "vik", "sa",
                                  "ne", "lu", "jö", "el", "ma",  "gre", "ber", "tho"};

// A capitalised word of two or three syllables: names repeat about as often
// as in a real customer list.
std::string name_word(std::mt19937& random) {
  std::string word;
  // n is 2 or 3 and random() % 16 reaches every syllable, so "ka" then "lo" gives "Kalo".
  for (unsigned n = 2 + random() % 2; n > 0; --n) word += kSyllables[random() % 16];
  // Subtracting 32 turns an ASCII lowercase letter into its capital; every syllable starts with
  // one.
  word[0] = static_cast<char>(word[0] - 32);
  return word;
}
// Positional fields: {0} name, {1} email, {2} phone, {3} order number, {4} family name, {5}
// another row's email.
const char* const kNotes[] = {
    "{0} called on 2024-03-12 about order {3}; please send the invoice to {1} again.",
    "Spoke with Frau {4} today. She wants a callback at {2} before Friday, not earlier.",
    "Customer since 2019, pays on time. Asked us to copy {5} on every mail about delivery.",
    "Reminder: the parcel for {0} came back, the address on file is probably outdated.",
    "{4} complained about the price of the blue model and asked for a discount of 10%.",
};

// Rows whose notes speak of their own customer, of another customer's
// address, and of nothing in particular.
std::vector<Customer> customers(size_t count) {
  std::mt19937 random(5);
  // Two passes, because a note may quote rows[random() % count].email, so every row's email must
  // exist before any note is written.
  std::vector<Customer> rows(count);
  for (size_t i = 0; i < count; ++i) {
    Customer& c = rows[i];
    c.name = name_word(random) + " " + name_word(random);
    c.email = fmt::format("customer.{}{}@example.org", i, random() % 100);
    // 1000000 plus a draw below 9,000,000 always gives seven digits.
    c.phone = fmt::format("+49 30 {}", 1000000 + random() % 9000000);
  }
  for (size_t i = 0; i < count; ++i) {
    Customer& c = rows[i];
    // The family name is everything after the single space that joins the two name words.
    std::string last = c.name.substr(c.name.find(' ') + 1);
    c.note = fmt::format(fmt::runtime(kNotes[random() % 5]), c.name, c.email, c.phone,
                         4000 + random() % 1000, last, rows[random() % count].email);
  }
  return rows;
}

void BM_PseudonymizeText(benchmark::State& state) {
  // Rows, scanner and byte count are built outside the timed loop.
  const std::vector<Customer> rows = customers(10000);
  const detect::TextScanner scanner = detect::build_text_scanner();
  size_t bytes = 0;
  for (const Customer& c : rows) bytes += c.note.size();
  for (auto _ : state) {
    // A fresh registry each iteration, so every pass allocates the same tokens from scratch.
    pseudo::TokenRegistry registry;
    std::vector<std::string> found;
    for (const Customer& c : rows) {
      // Each note gets only its own row's email and name as known values; a phone or another row's
      // email is left for the scanner.
      std::vector<detect::KnownValue> known = {{c.email, registry.allocate_token("email", c.email)},
                                               {c.name, registry.allocate_token("name", c.name)}};
      auto out = pseudo::pseudonymize_text(scanner, c.note, known, {}, found, registry);
      if (!out) {
        state.SkipWithError(out.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // bytes * 60 / 1e6 is MB per minute for one iteration. The iteration-invariant rate multiplies
  // this by the iterations and divides by the seconds, so 1e6 bytes at 0.5 s per iteration reads
  // 120.
  state.counters["MB_per_min"] = benchmark::Counter(static_cast<double>(bytes) * 60 / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PseudonymizeText)->Unit(benchmark::kMillisecond);

// original.sqlite with customers(name, email, phone, note) and what the
// build registers for the three identifier columns, made once.
struct Dataset {
  // The temporary folder is removed when the static Dataset is destroyed at exit.
  ~Dataset() { fs::remove_all(folder); }
  fs::path folder;
  store::Meta meta;
  // Three pairs per row, 300,000 in all, in row order.
  std::vector<std::pair<const char*, std::string>> registered;  // prefix, value
  size_t text_bytes = 0;
};

const Dataset& dataset() {
  static Dataset d;
  // An empty folder marks a dataset not yet built, so the files are made once per process.
  if (d.folder.empty()) {
    // The process id keeps concurrent runs apart, and remove_all clears a leftover folder of the
    // same name.
    d.folder = fs::temp_directory_path() / fmt::format("kivo-text-pass-bench-{}", ::getpid());
    fs::remove_all(d.folder);
    fs::create_directories(d.folder);
    auto db = sql::Database::open(d.folder / "original.sqlite", sql::kReadWrite | sql::kCreate);
    (void)db->exec("CREATE TABLE customers (name TEXT, email TEXT, phone TEXT, note TEXT)");
    (void)db->exec("BEGIN");
    // The inserts run between BEGIN and COMMIT, so the 100,000 rows are committed once.
    auto insert = db->prepare("INSERT INTO customers VALUES (?1, ?2, ?3, ?4)");
    for (const Customer& c : customers(100000)) {
      (void)insert->reset();
      (void)insert->bind_text(1, c.name);
      (void)insert->bind_text(2, c.email);
      (void)insert->bind_text(3, c.phone);
      (void)insert->bind_text(4, c.note);
      (void)insert->step();
      d.text_bytes += c.note.size();
      for (const auto& [prefix, value] :
           {std::pair{"name", &c.name}, {"email", &c.email}, {"phone", &c.phone}})
        d.registered.emplace_back(prefix, *value);
    }
    (void)db->exec("COMMIT");
    d.meta.tables = {{"customers", 100000, {"name", "email", "phone", "note"}}};
    d.meta.identifiers = {{"customers", "name"}, {"customers", "email"}, {"customers", "phone"}};
    // Copied after COMMIT, so work.sqlite starts with the same rows as the original.
    fs::copy_file(d.folder / "original.sqlite", d.folder / "work.sqlite");
  }
  return d;
}

void BM_TextPass(benchmark::State& state) {
  const Dataset& d = dataset();
  const std::vector<store::Column> text_columns = {{"customers", "note"}};
  // Declared before transaction, so at scope end the last transaction ends before the connections
  // close.
  std::optional<sql::Database> original, work;
  std::optional<sql::Transaction> transaction;  // what a run wrote is rolled back
  std::optional<pseudo::TokenRegistry> registry;
  for (auto _ : state) {
    // Setup is untimed: the previous transaction ends and rolls back its writes, the registry is
    // refilled with all 300,000 registered values, both files are reopened and a new transaction
    // begins.
    state.PauseTiming();
    // Must come before work is reassigned, because the transaction was begun on that connection.
    transaction.reset();
    registry.emplace();
    for (const auto& [prefix, value] : d.registered) registry->allocate_token(prefix, value);
    original = sql::Database::open(d.folder / "original.sqlite", sql::kReadWrite).value();
    work = sql::Database::open(d.folder / "work.sqlite", sql::kReadWrite).value();
    transaction.emplace(sql::Transaction::begin(*work).value());
    state.ResumeTiming();
    auto pass = pseudo::run_text_pass(*original, *work, d.meta, text_columns, *registry);
    if (!pass) {
      state.SkipWithError(pass.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(pass);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.text_bytes));
  state.counters["MB_per_min"] = benchmark::Counter(static_cast<double>(d.text_bytes) * 60 / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
// Two fixed iterations, each a full pass over 100,000 rows.
BENCHMARK(BM_TextPass)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
