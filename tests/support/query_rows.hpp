// Test helper: the rows of a query on a database file, each row's cells as
// text joined by "|" (NULL as "NULL"); with `header`, the column names first.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.hpp"

namespace kivo::testing {

inline std::vector<std::string> query_rows(const std::filesystem::path& db_path,
                                           const std::string& sql, bool header = false) {
  std::vector<std::string> out;
  auto db = sql::Database::open(db_path, sql::kReadOnly);
  EXPECT_TRUE(db) << db.error().describe();
  if (!db) return out;
  auto st = db->prepare(sql);
  EXPECT_TRUE(st) << st.error().describe();
  if (!st) return out;
  if (header) {
    std::string names;
    for (int i = 0; i < st->column_count(); ++i) names += (i > 0 ? "|" : "") + st->column_name(i);
    out.push_back(names);
  }
  while (auto row = st->step()) {
    if (!*row) break;
    std::string line;
    for (int i = 0; i < st->column_count(); ++i) {
      if (i > 0) line += "|";
      line += st->column_type(i) == sql::Type::Null ? "NULL" : st->column_text(i);
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace kivo::testing
