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
  EXPECT_EQ(r.err, "");

  auto meta = store::load_meta(home.path() / "data" / "customers");
  ASSERT_TRUE(meta) << meta.error().describe();
  EXPECT_EQ(meta->sources.size(), 5u);
  const std::vector<std::string> columns = {"name", "email", "city"};
  const std::vector<store::TableInfo> want = {
      {"CustomersBinary", 8, columns}, {"customers", 8, columns},   {"customers_2", 8, columns},
      {"customers_3", 8, columns},     {"customers_4", 8, columns},
  };
  EXPECT_EQ(meta->tables, want);
  EXPECT_TRUE(meta->ready);
  for (const store::TableInfo& table : want) {
    const store::Column email{table.name, "email"};
    EXPECT_NE(std::ranges::find(meta->identifiers, email), meta->identifiers.end()) << table.name;
  }
}

}  // namespace
}  // namespace kivo::testing
