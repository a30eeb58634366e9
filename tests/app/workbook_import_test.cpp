// The import command on spreadsheets of every format, run as the real
// executable: each workbook becomes tables listed in meta.json, and their
// e-mail columns are found and tokenized.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "store/meta.hpp"
#include "support/child.hpp"
#include "support/scratch.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// The five files go to a single import run. The expected list puts the upper-case file first under
// its own stem, CustomersBinary, and the four lower-case workbooks after it as customers,
// customers_2, customers_3 and customers_4.
TEST(WorkbookImportTest, EveryFormatBecomesTablesOfTheDataset) {
  TempFolder home;
  const fs::path fixtures = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/spreadsheets";
  std::vector<std::string> argv = {kivo_data_exe(), "import", "Customers"};
  // xlsx, xls, ods, a binary workbook by its extension and one reached
  // through the trial of formats.
  for (const char* file : {"customers.xlsx", "customers.xls", "customers.ods", "customers.xlsb",
                           "CustomersBinary.XLSX"})
    argv.push_back((fixtures / file).string());
  ChildResult r = run_child(
      {.argv = argv, .env = {{"KIVO_HOME", home.path().string()}}, .timeout_seconds = 60});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Success must also leave standard error empty, so any warning printed for one of the formats
  // fails the test.
  EXPECT_EQ(r.err, "");

  auto meta = store::load_meta(home.path() / "data" / "customers");
  ASSERT_TRUE(meta) << meta.error().describe();
  // One source is recorded for each file given.
  EXPECT_EQ(meta->sources.size(), 5u);
  const std::vector<std::string> columns = {"name", "email", "city"};
  // Every expected table shares the same count and the same three columns, name, email and city,
  // so each format must be read alike.
  const std::vector<store::TableInfo> want = {
      {"CustomersBinary", 8, columns}, {"customers", 8, columns},   {"customers_2", 8, columns},
      {"customers_3", 8, columns},     {"customers_4", 8, columns},
  };
  EXPECT_EQ(meta->tables, want);
  EXPECT_TRUE(meta->ready);
  // Each table's email column must be among the identifiers, and the table's name is printed when
  // it is not.
  for (const store::TableInfo& table : want) {
    const store::Column email{table.name, "email"};
    EXPECT_NE(std::ranges::find(meta->identifiers, email), meta->identifiers.end()) << table.name;
  }
}

TEST(WorkbookImportTest, AWorkbookWithoutDataIsNamedWhenNothingElseWasImported) {
  TempFolder home;
  const fs::path empty = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/spreadsheets/all_empty.xlsx";
  const fs::path customers =
      fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/spreadsheets/customers.xlsx";
  // Each case lists the files of one run, with the exit code and the exact standard error
  // expected.
  struct Case {
    std::vector<std::string> files;
    int exit_code;
    std::string err;
  };
  // Given alone, the empty workbook makes the run fail with exit code 1 and an error naming its
  // path. Next to customers.xlsx it is passed over, and the run succeeds with nothing on standard
  // error.
  const Case cases[] = {
      {{empty.string()}, 1, "Error: " + empty.string() + ": the workbook holds no data\n"},
      {{empty.string(), customers.string()}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kivo_data_exe(), "import", "Empty"};
    argv.insert(argv.end(), c.files.begin(), c.files.end());
    // Both cases share the home folder made above, so the second run imports into the same
    // KIVO_HOME the failed first run used.
    ChildResult r = run_child(
        {.argv = argv, .env = {{"KIVO_HOME", home.path().string()}}, .timeout_seconds = 60});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace kivo::testing
