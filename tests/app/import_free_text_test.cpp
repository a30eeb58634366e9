// The import command on the sample files, end to end in a child process: the
// customers' notes come back from preparation with tokens in place of every
// name and address of the customer list.
#include <gtest/gtest.h>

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

const fs::path kSamples = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/import";

// The cells of the named columns of a simple CSV file (no quoted commas).
std::vector<std::string> csv_cells(const fs::path& file, const std::vector<std::string>& columns) {
  std::ifstream in(file);
  std::string line;
  std::vector<std::string> header, out;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::stringstream split(line);
    for (std::string cell; std::getline(split, cell, ',');) cells.push_back(cell);
    if (header.empty()) {
      header = cells;
      continue;
    }
    for (size_t i = 0; i < header.size() && i < cells.size(); ++i) {
      if (std::find(columns.begin(), columns.end(), header[i]) != columns.end())
        out.push_back(cells[i]);
    }
  }
  return out;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// `value` in `text` as a whole word, without regard to ASCII case.
bool readable(const std::string& text, const std::string& value) {
  const std::string t = unicode::to_lower(text), v = unicode::to_lower(value);
  for (size_t at = t.find(v); at != std::string::npos; at = t.find(v, at + 1)) {
    bool before = at > 0 && is_ascii_alnum(t[at - 1]);
    bool after = at + v.size() < t.size() && is_ascii_alnum(t[at + v.size()]);
    if (!before && !after) return true;
  }
  return false;
}

TEST(ImportFreeTextTest, NotesComeBackWithoutTheCustomersNamesAndAddresses) {
  TempFolder home;
  ChildResult r =
      run_child({.argv = {kivo_data_exe(), "import", "Shop", (kSamples / "customers.csv").string(),
                          (kSamples / "orders.sqlite").string()},
                 .env = {{"KIVO_HOME", home.path().string()}},
                 .timeout_seconds = 120});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("; 1 free-text columns, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("still readable: 0 full values, 0 single words\n"), std::string::npos)
      << r.out;

  const fs::path replica = store::replica_path(home.path() / "data" / "shop");
  const std::vector<std::string> notes =
      query_rows(replica, "SELECT notes FROM customers WHERE notes <> '' ORDER BY id");
  ASSERT_EQ(notes.size(), 4u);
  std::vector<std::string> values =
      csv_cells(kSamples / "customers.csv", {"first_name", "last_name", "email"});
  ASSERT_GT(values.size(), 20u);
  for (const std::string& note : notes) {
    for (std::string value : values) {
      value = std::string(unicode::trim(value));
      if (!value.empty()) {
        EXPECT_FALSE(readable(note, value)) << value << " in " << note;
      }
    }
  }
}

}  // namespace
}  // namespace kivo::testing
