// Test helper: a fixture with a small database for statements run on a
// replica: t(n, s) holding n = 1..25 and s = "v{n}", and one row of text that
// is not UTF-8 in bad(s).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "base/sqlite.hpp"
#include "support/scratch.hpp"

namespace kivo::testing {

class SandboxDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sql::Database::open(path_, sql::kReadWrite | sql::kCreate);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(
        db->exec("CREATE TABLE t(n INTEGER, s TEXT);"
                 "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 25)"
                 "  INSERT INTO t SELECT i, 'v' || i FROM k;"
                 "CREATE TABLE bad(s TEXT)")
            .has_value());
    auto insert = db->prepare("INSERT INTO bad VALUES (?1)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_text(1, "ok\xff").has_value());
    ASSERT_EQ(insert->step(), false);
  }

  TempFolder folder_;
  std::filesystem::path path_ = folder_.path() / "replica.sqlite";
};

}  // namespace kivo::testing
