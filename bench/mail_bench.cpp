// import_mail on a generated mailbox of 20,000 messages (plain, multipart
// alternative with HTML, quoted-printable, encoded words, a few recipients
// each), in messages per second, into a fresh dataset each time. The ids
// already stored are looked up in memory, so the cost stays linear.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "import/mail.hpp"
#include "platform/files.hpp"
#include "store/dataset.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

// The mailbox holds this many messages, and the items-per-second figure counts them.
constexpr int kMessages = 20000;

// Varies each message by n: the sender by n % 97, the recipients by n % 13 and n % 7, a Cc line
// when n % 3 == 0, and the body by n % 4. Remainder 0 gives multipart alternative, 1 gives HTML
// only, and 2 or 3 gives quoted-printable plain text. For example, n = 6 has a Cc line and a
// quoted-printable body.
std::string generated_message(int n) {
  const std::string i = std::to_string(n);
  // The mbox "From " line starts each message in the file.
  std::string m =
      "From sender" + std::to_string(n % 97) + "@example.org Tue Mar  5 14:07:09 2024\n";
  // The Message-ID is unique for each n.
  m += "Message-ID: <" + i + ".bench@example.org>\n";
  m += "From: =?UTF-8?Q?M=C3=BCller=2C_Person_" + std::to_string(n % 97) + "?= <sender" +
       std::to_string(n % 97) + "@example.org>\n";
  m += "To: Anna Berg <anna" + std::to_string(n % 13) + "@example.org>, team" +
       std::to_string(n % 7) + "@example.com\n";
  if (n % 3 == 0) m += "Cc: Carl Dorn <carl@example.net>\n";
  m += "Subject: =?UTF-8?B?w4RuZGVydW5n?= order " + i + "\n";
  // Minutes run from 10 to 59, so they always have two digits.
  m += "Date: Tue, 5 Mar 2024 14:" + std::to_string(10 + n % 50) + ":09 +0100\n";
  m += "MIME-Version: 1.0\n";
  // The ">From" body line is the mbox quoting of a line that begins with "From".
  const std::string text = "Hello,\n\nthe order " + i + " was shipped to Hauptstrasse " +
                           std::to_string(n % 200) + ". Call me on 0171 555 " + i +
                           " if anything is missing.\n\n>From the previous mail: thanks.\n\n"
                           "Regards\nPerson " +
                           std::to_string(n % 97) + "\n";
  if (n % 4 == 0) {
    // The boundary "b" + i is unique to each message, and "--b" + i + "--" closes it.
    m += "Content-Type: multipart/alternative; boundary=\"b" + i + "\"\n\n";
    m += "--b" + i + "\nContent-Type: text/plain; charset=utf-8\n\n" + text;
    m += "--b" + i + "\nContent-Type: text/html; charset=utf-8\n\n<p>" + text + "</p>\n";
    m += "--b" + i + "--\n";
  } else if (n % 4 == 1) {
    m += "Content-Type: text/html; charset=utf-8\n\n<html><body><p>" + text +
         "</p><p><b>Order</b> " + i + "</p></body></html>\n";
  } else {
    m += "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: "
         "quoted-printable\n\nGr=C3=BC=C3=9Fe aus K=C3=B6ln.\n" +
         text;
  }
  // The blank line after the message separates it from the next "From " line.
  return m + "\n";
}

class Mailbox {
 public:
  // Builds the whole mailbox in memory and writes it to bench.mbox once.
  Mailbox() {
    std::string pattern = (fs::temp_directory_path() / "kivo-mail-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    std::string mbox;
    for (int n = 0; n < kMessages; ++n) mbox += generated_message(n);
    bytes_ = mbox.size();
    if (!platform::write_file(path(), mbox)) throw std::runtime_error("cannot write the mailbox");
  }
  ~Mailbox() { fs::remove_all(folder_); }
  fs::path folder() const { return folder_; }
  fs::path path() const { return folder_ / "bench.mbox"; }
  size_t bytes() const { return bytes_; }

 private:
  fs::path folder_;
  size_t bytes_ = 0;
};

void BM_ImportMailbox(benchmark::State& state) {
  static Mailbox mailbox;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // While timing is paused, each round creates a new dataset, named with the round counter, so
    // no import sees ids stored by an earlier one.
    auto dataset =
        store::create_dataset(mailbox.folder() / "data", "Bench " + std::to_string(round++));
    if (!dataset) {
      state.SkipWithError(dataset.error().joined().c_str());
      return;
    }
    store::Dataset opened(*dataset, store::Meta{});
    import::ImportContext context(opened, std::nullopt);
    state.ResumeTiming();
    // Only the import of the mailbox is timed.
    auto tables = import::import_mail(context, mailbox.path(), true);
    if (!tables) {
      state.SkipWithError(tables.error().joined().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mailbox.bytes()));
}
BENCHMARK(BM_ImportMailbox)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
