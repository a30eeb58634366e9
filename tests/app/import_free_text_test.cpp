// The import command on the sample files, end to end in a child process: the
// customers' notes come back from preparation with tokens in place of every
// name and address of the customer list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "store/dataset_files.hpp"
#include "support/child.hpp"
#include "support/query_rows.hpp"
#include "support/scratch.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Fixture folder for the first test; it must hold customers.csv and orders.sqlite, which are
// imported together into one dataset.
const fs::path kSamples = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/import";

// The cells of the named columns of a simple CSV file (no quoted commas).
std::vector<std::string> csv_cells(const fs::path& file, const std::vector<std::string>& columns) {
  // A file that cannot be opened gives no lines, so the result is empty; the caller's ASSERT_GT on
  // the count catches that rather than passing with nothing checked.
  std::ifstream in(file);
  std::string line;
  std::vector<std::string> header, out;
  while (std::getline(in, line)) {
    // Drops the carriage return of CRLF lines, so the last column's cells compare without a
    // trailing '\r'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::stringstream split(line);
    // getline with ',' yields no cell after a trailing comma, so "a,b," gives two cells; the
    // bounds check below covers such short rows.
    for (std::string cell; std::getline(split, cell, ',');) cells.push_back(cell);
    // The first line read becomes the header. An empty first line leaves the header empty, so the
    // next line takes its place.
    if (header.empty()) {
      header = cells;
      continue;
    }
    // Cells past the header's width, and header names without a cell, are skipped. Output follows
    // row order, then column order, and keeps duplicates.
    for (size_t i = 0; i < header.size() && i < cells.size(); ++i) {
      if (std::find(columns.begin(), columns.end(), header[i]) != columns.end())
        out.push_back(cells[i]);
    }
  }
  return out;
}

// Only ASCII letters and digits count as word characters, so a byte of a multi-byte UTF-8 letter
// next to a match counts as a word boundary.
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// `value` in `text` as a whole word, without regard to ASCII case.
bool readable(const std::string& text, const std::string& value) {
  // Both sides are lowered for a case-blind match; positions are then taken only in the lowered
  // text.
  const std::string t = unicode::to_lower(text), v = unicode::to_lower(value);
  // Searching again from at + 1 rather than past the match keeps overlapping hits. For "ana" in
  // "banana ana", the hits at 1 and 3 touch letters, and the one at 7 stands alone, so the result
  // is true.
  for (size_t at = t.find(v); at != std::string::npos; at = t.find(v, at + 1)) {
    bool before = at > 0 && is_ascii_alnum(t[at - 1]);
    bool after = at + v.size() < t.size() && is_ascii_alnum(t[at + v.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// Runs the real executable on both sample files with an empty KIVO_HOME, then reads the prepared
// replica back.
TEST(ImportFreeTextTest, NotesComeBackWithoutTheCustomersNamesAndAddresses) {
  TempFolder home;
  ChildResult r =
      run_child({.argv = {kivo_data_exe(), "import", "Shop", (kSamples / "customers.csv").string(),
                          (kSamples / "orders.sqlite").string()},
                 .env = {{"KIVO_HOME", home.path().string()}},
                 .timeout_seconds = 120});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The report must count exactly one free-text column among the imported tables.
  EXPECT_NE(r.out.find("; 1 free-text columns, "), std::string::npos) << r.out;
  // The program's own check line must find nothing of the hidden values left in the text.
  EXPECT_NE(r.out.find("still readable: 0 full values, 0 single words\n"), std::string::npos)
      << r.out;

  // The dataset named "Shop" lands in the folder data/shop.
  const fs::path replica = store::replica_path(home.path() / "data" / "shop");
  const std::vector<std::string> notes =
      query_rows(replica, "SELECT notes FROM customers WHERE notes <> '' ORDER BY id");
  ASSERT_EQ(notes.size(), 4u);
  // Each name part and address is checked on its own, so even a last name left standing alone
  // fails the test.
  std::vector<std::string> values =
      csv_cells(kSamples / "customers.csv", {"first_name", "last_name", "email"});
  // Guards against a broken parse that would make the loops below check nothing.
  ASSERT_GT(values.size(), 20u);
  for (const std::string& note : notes) {
    for (std::string value : values) {
      // Cells are trimmed, and empty ones skipped, so padding in the CSV does not decide the
      // match.
      value = std::string(unicode::trim(value));
      if (!value.empty()) {
        EXPECT_FALSE(readable(note, value)) << value << " in " << note;
      }
    }
  }
}

// Binary mode writes the bytes unchanged. The ASSERT only returns from this helper, not from the
// calling test, which goes on.
void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << file;
}

// 300 customers whose names share first and last names, each note naming
// another customer in full, every other one a customer of the row's own
// first name, so that the row's first name stands at the start of the name.
struct Customers {
  // Filled last name first, so names[i] is first[i % 20] + " " + last[i / 20]: 15 × 20 = 300
  // names, and names[i + 20] has the same first name with the next last name.
  std::vector<std::string> names;
  std::string csv = "id,name,email,note\n";
  Customers() {
    const char* first[] = {"Tamsin", "Ravi",   "Anna",  "Jonas",  "Mira",  "Lars",  "Ida",
                           "Tomas",  "Sigrid", "Ane",   "Quenna", "Paul",  "Greta", "Oskar",
                           "Helga",  "Nils",   "Frida", "Karl",   "Maren", "Emil"};
    const char* last[] = {"Iversen",   "Rell",    "Berg",    "Halvorsk", "Brenn",
                          "Lindqvist", "Solberg", "Nygaard", "Okafor",   "Dorn",
                          "Kraft",     "Weber",   "Fischer", "Olsen",    "Strand"};
    // Each first name is used 15 times and each last name 20 times, so no single word identifies a
    // customer.
    for (const char* l : last)
      for (const char* f : first) names.push_back(std::string(f) + " " + l);
    // For even i the note names names[i + 20]: same first name, next last name. For odd i it names
    // names[i + 21]: next first name as well. Examples: i = 0, Tamsin Iversen, names Tamsin Rell;
    // i = 1, Ravi Iversen, names Anna Rell; i = 298, Maren Strand, wraps to names[18], Maren
    // Iversen.
    for (size_t i = 0; i < names.size(); ++i) {
      std::string email = names[i];
      std::replace(email.begin(), email.end(), ' ', '.');
      csv += std::to_string(i + 1) + "," + names[i] + "," + unicode::to_lower(email) +
             "@example.com,Talked to " + names[(i + (i % 2 == 0 ? 20 : 21)) % names.size()] +
             " about the order.\n";
    }
  }
};

// Imports the files as dataset "Cust" (folder data/cust). It uses EXPECT rather than ASSERT, so
// the output still reaches the caller's checks and messages.
std::string import_report(const TempFolder& home, const std::vector<fs::path>& files) {
  std::vector<std::string> argv = {kivo_data_exe(), "import", "Cust"};
  for (const fs::path& f : files) argv.push_back(f.string());
  ChildResult r = run_child(
      {.argv = argv, .env = {{"KIVO_HOME", home.path().string()}}, .timeout_seconds = 300});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Notes that name other customers in full keep none of those names readable,
// and the check line says so.
TEST(ImportFreeTextTest, FullNamesOfOtherCustomersAreHiddenInNotes) {
  TempFolder home;
  const Customers customers;
  write_text(home.path() / "cust.csv", customers.csv);
  const std::string out = import_report(home, {home.path() / "cust.csv"});
  // 600 values are the 300 names plus the 300 addresses; the name and email columns are the
  // identifiers, and the note is the free text.
  EXPECT_NE(
      out.find("dataset cust: 2 identifier columns, 600 values tokenized; 1 free-text columns"),
      std::string::npos)
      << out;
  // All 300 rows are checked, and none of the 600 hidden values may remain readable.
  EXPECT_NE(out.find("check: 300 rows, 600 hidden values; still readable: 0 full values"),
            std::string::npos)
      << out;
  const fs::path dataset = home.path() / "data" / "cust";
  // Tamsin Iversen's note names Tamsin Rell: her own token, never Tamsin
  // Iversen's followed by "Rell".
  const std::vector<std::string> rell = query_rows(
      store::vault_path(dataset), "SELECT token FROM tokens WHERE value = 'Tamsin Rell'");
  // Exactly one vault token for the whole name, so the replacement maps to a single value.
  ASSERT_EQ(rell.size(), 1u);
  EXPECT_EQ(query_rows(store::replica_path(dataset), "SELECT note FROM cust WHERE id = 1"),
            std::vector<std::string>{"Talked to " + rell[0] + " about the order."});
  // No note may keep any of the 300 full names as a whole word, in any case.
  for (const std::string& note : query_rows(store::replica_path(dataset), "SELECT note FROM cust"))
    for (const std::string& name : customers.names) EXPECT_FALSE(readable(note, name)) << note;
}

// Full names standing whole in other tables and in mail bodies, with titles
// and in capitals, are replaced by their own tokens; a longer word that
// begins with a name is left as it is.
TEST(ImportFreeTextTest, FullNamesAreHiddenWhereverTheyStandWhole) {
  TempFolder home;
  const Customers customers;
  write_text(home.path() / "cust.csv", customers.csv);
  // 40 tickets cycle through the four bodies, so ids 1 to 4 hold bodies 0 to 3, the ones the cases
  // below check.
  std::string tickets = "id,subject,body\n";
  // Covers a title before a name, a name in capitals, a longer word starting with "Anna Berg" that
  // must stay, and a possessive.
  const char* bodies[] = {
      "Dr. Tamsin Rell asked for a refund of the last delivery",
      "MRS RAVI BERG wants the invoice again and please send it today",
      "Anna Bergmann from the warehouse says the parcel of Jonas Kraft is lost",
      "Spoke with Mira Okafor's assistant about the delayed shipment",
  };
  for (int i = 0; i < 40; ++i)
    tickets +=
        std::to_string(i + 1) + ",Ticket " + std::to_string(i + 1) + "," + bodies[i % 4] + "\n";
  write_text(home.path() / "tickets.csv", tickets);
  std::string mbox;
  for (int i = 0; i < 6; ++i) {
    // Senders names[0], [7], [14], [21], [28], [35]: Tamsin, Tomas and Helga Iversen, then Ravi,
    // Sigrid and Nils Rell.
    const std::string& from = customers.names[static_cast<size_t>(i) * 7];
    std::string address = unicode::to_lower(from);
    std::replace(address.begin(), address.end(), ' ', '.');
    // The mbox separator line: "From ", the address and a date, which starts each message.
    mbox += "From " + address + "@example.com Tue Mar  5 14:07:09 2024\n";
    mbox += "From: " + from + " <" + address + "@example.com>\n";
    mbox += "To: Support <support@example.net>\n";
    mbox += "Subject: Order " + std::to_string(100 + i) + "\n";
    mbox += "Date: Tue, 5 Mar 2024 14:07:09 +0100\n";
    mbox += "Message-ID: <" + std::to_string(i) + "@example.com>\n\n";
    // A body naming Greta Nygaard, also a customer; the blank line after it ends the message.
    mbox += "Hello,\nplease ask Greta Nygaard to call me back.\nRegards\n\n";
  }
  write_text(home.path() / "mail.mbox", mbox);
  const std::string out = import_report(
      home, {home.path() / "cust.csv", home.path() / "tickets.csv", home.path() / "mail.mbox"});
  EXPECT_NE(out.find("still readable: 0 full values"), std::string::npos) << out;

  const fs::path dataset = home.path() / "data" / "cust";
  // When the vault does not hold exactly one token, this returns a marker text instead, so the
  // mismatch appears in the failure message.
  auto token = [&](const std::string& value) {
    const std::vector<std::string> found = query_rows(
        store::vault_path(dataset), "SELECT token FROM tokens WHERE value = '" + value + "'");
    return found.size() == 1 ? found[0] : "(no token for " + value + ")";
  };
  struct Case {
    std::string sql;
    std::string want;
  };
  // The expected texts keep titles, capitals context, "Anna Bergmann" and the "'s" untouched; only
  // the whole name is swapped. The last mail's body is expected without the trailing blank line.
  const Case cases[] = {
      {"SELECT body FROM tickets WHERE id = 1",
       "Dr. " + token("Tamsin Rell") + " asked for a refund of the last delivery"},
      {"SELECT body FROM tickets WHERE id = 2",
       "MRS " + token("Ravi Berg") + " wants the invoice again and please send it today"},
      {"SELECT body FROM tickets WHERE id = 3",
       "Anna Bergmann from the warehouse says the parcel of " + token("Jonas Kraft") + " is lost"},
      {"SELECT body FROM tickets WHERE id = 4",
       "Spoke with " + token("Mira Okafor") + "'s assistant about the delayed shipment"},
      {"SELECT body FROM mail WHERE id = 6",
       "Hello,\nplease ask " + token("Greta Nygaard") + " to call me back.\nRegards"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query_rows(store::replica_path(dataset), c.sql), std::vector<std::string>{c.want})
        << c.sql;
  }
}

}  // namespace
}  // namespace kivo::testing
