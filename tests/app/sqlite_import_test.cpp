// A SQLite database with photos imported and prepared by the real executable:
// blob cells are copied as they are and never taken for identifiers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/sqlite.hpp"
#include "store/meta.hpp"
#include "support/child.hpp"
#include "support/query_rows.hpp"
#include "support/scratch.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

TEST(SqliteImportTest, BlobCellsAreCopiedAsTheyAre) {
  TempFolder home;
  const fs::path source = home.path() / "shop.db";
  {
    auto db = sql::Database::open(source, sql::kReadWrite | sql::kCreate);
    ASSERT_TRUE(db) << db.error().describe();
    std::string sql = "CREATE TABLE photos (id INTEGER, email TEXT, photo BLOB, mixed);";
    for (int i = 1; i <= 6; ++i) {
      // A small GIF's first bytes; the last column holds text and blobs.
      sql += fmt::format(
          "INSERT INTO photos VALUES ({0}, 'p{0}@example.org', x'474946fffe0080', {1});", i,
          i % 2 == 0 ? "x'ff00'" : fmt::format("'c{}@example.org'", i));
    }
    ASSERT_TRUE(db->exec(sql)) << db->message();
  }
  ChildResult r = run_child({.argv = {kivo_data_exe(), "import", "Shop", source.string()},
                             .env = {{"KIVO_HOME", home.path().string()}},
                             .timeout_seconds = 60});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const fs::path dataset = home.path() / "data" / "shop";
  auto meta = store::load_meta(dataset);
  ASSERT_TRUE(meta) << meta.error().describe();
  // The last column holds addresses too, but also blobs.
  EXPECT_EQ(meta->identifiers, (std::vector<store::Column>{{"photos", "email"}}));
  EXPECT_EQ(
      query_rows(dataset / "replica.sqlite",
                 "SELECT email, hex(photo), typeof(mixed) FROM photos WHERE id <= 2"),
      (std::vector<std::string>{"email_1|474946FFFE0080|text", "email_2|474946FFFE0080|blob"}));
}

}  // namespace
}  // namespace kivo::testing
