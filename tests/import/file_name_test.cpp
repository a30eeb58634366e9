/*
 * Tests the path helpers last_component, extension, stem and table_base_name against one table of
 * cases. The first three return nullopt when the path ends in nothing usable ("..", ".", "/" or
 * empty), and table_base_name then falls back to "data".
 */
#include "import/file_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "import/table.hpp"

namespace kivo::import {
namespace {

TEST(FileNameTest, LastComponentExtensionAndStem) {
  struct Case {
    std::string path;
    std::optional<std::string> last, ext, stem;
    std::string base_name;  // table_base_name
  };
  const auto none = std::nullopt;
  // Only the last dot splits a name: "archive.tar.csv" gives stem "archive.tar". A leading dot
  // alone is no extension: ".csv" has none and its stem is ".csv". "x." has an empty extension.
  // Trailing "/" and "/." and doubled slashes are ignored. Invalid bytes are replaced in every
  // result, and spaces are kept.
  const Case cases[] = {
      {"Report.CSV", "Report.CSV", "CSV", "Report", "Report"},
      {"/in/archive.tar.csv", "archive.tar.csv", "csv", "archive.tar", "archive.tar"},
      {".csv", ".csv", none, ".csv", ".csv"},
      {"dir/.hidden.txt", ".hidden.txt", "txt", ".hidden", ".hidden"},
      {"notes", "notes", none, "notes", "notes"},
      {"x.", "x.", "", "x", "x"},
      {"my data .csv", "my data .csv", "csv", "my data ", "my data "},
      {"a/b.csv/", "b.csv", "csv", "b", "b"},
      {"a/b.csv/.", "b.csv", "csv", "b", "b"},
      {"a//b.db", "b.db", "db", "b", "b"},
      {"a/..", none, none, none, "data"},
      {"..", none, none, none, "data"},
      {".", none, none, none, "data"},
      {"./", none, none, none, "data"},
      {"/", none, none, none, "data"},
      {"", none, none, none, "data"},
      {"a/\xff.c\xfe", "\xef\xbf\xbd.c\xef\xbf\xbd", "c\xef\xbf\xbd", "\xef\xbf\xbd",
       "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(last_component(c.path), c.last) << c.path;
    EXPECT_EQ(extension(c.path), c.ext) << c.path;
    EXPECT_EQ(stem(c.path), c.stem) << c.path;
    EXPECT_EQ(table_base_name(c.path), c.base_name) << c.path;
  }
}

}  // namespace
}  // namespace kivo::import
