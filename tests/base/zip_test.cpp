/*
 * Tests the zip Archive wrapper on fixture archives. Entries are listed and read by their exact,
 * case-sensitive name. A byte bound on reads is enforced on inflated data, both for whole reads
 * and for streamed entries. Opening a bad path reports the system's or the archive reader's error.
 */
#include "base/zip.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch.hpp"

namespace kivo::zip {
namespace {

namespace fs = std::filesystem;

// Resolved from the source tree rather than the working directory, so the tests run from any build
// folder.
const fs::path kFixtures = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/documents";

// Throws rather than asserting because gtest's ASSERT macros only work in functions returning
// void; an escaping exception still fails the test.
Archive open_fixture(const std::string& name) {
  auto archive = Archive::open(kFixtures / name);
  if (!archive) throw std::runtime_error(archive.error().message());
  return std::move(*archive);
}

TEST(ZipTest, ListsAndReadsEntriesByExactName) {
  Archive archive = open_fixture("two-entries.zip");
  EXPECT_EQ(archive.entries(), (std::vector<std::string>{"a.txt", "dir/B.txt"}));
  EXPECT_TRUE(archive.contains("dir/B.txt"));
  EXPECT_FALSE(archive.contains("dir/b.txt"));
  EXPECT_EQ(archive.read("a.txt").value(), "alpha");
  EXPECT_EQ(archive.read("dir/B.txt").value(), "beta");

  auto missing = archive.read("dir/b.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "specified file not found in archive");
}

TEST(ZipTest, AnEntryOfExactlyTheBoundIsReadAndOneByteMoreFails) {
  Archive archive = open_fixture("two-entries.zip");
  // "alpha" is five bytes: a bound of 5 admits it and a bound of 4 rejects it, with the archive
  // path and entry name in the message.
  EXPECT_EQ(archive.read("a.txt", 5).value(), "alpha");
  auto over = archive.read("a.txt", 4);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            (kFixtures / "two-entries.zip").string() + ": a.txt is too large");
}

TEST(ZipTest, BoundCountsInflatedBytesNotTheDirectorysSize) {
  // The directory claims 10 bytes; the entry inflates to 1,000,000.
  Archive archive = open_fixture("lying-size.zip");
  auto whole = archive.read("big.txt", 4096);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(),
            (kFixtures / "lying-size.zip").string() + ": big.txt is too large");

  auto entry = archive.open_entry("big.txt", 4096);
  ASSERT_TRUE(entry.has_value());
  char buffer[1000];
  size_t total = 0;
  Result<size_t> n;
  while ((n = entry->read(buffer, sizeof buffer)) && *n > 0) total += *n;
  ASSERT_FALSE(n.has_value());
  EXPECT_LE(total, 4096u);
  EXPECT_EQ(n.error().message(),
            (kFixtures / "lying-size.zip").string() + ": big.txt is too large");
}

TEST(ZipTest, OpeningFailsWithTheSystemsOrTheArchiveReadersError) {
  kivo::testing::TempFolder folder;
  std::ofstream(folder.path() / "plain.txt") << "this is not an archive at all, only text";
  std::ofstream(folder.path() / "empty.zip");

  struct Case {
    fs::path path;
    std::string want;
  };
  // The first message is the system's text for a nonexistent path; the second comes from the
  // archive reader.
  const Case cases[] = {
      {folder.path() / "missing.zip", "No such file or directory"},
      {folder.path() / "plain.txt", "invalid Zip archive: not a zip archive"},
  };
  for (const Case& c : cases) {
    auto archive = Archive::open(c.path);
    ASSERT_FALSE(archive.has_value()) << c.path;
    EXPECT_EQ(archive.error().message(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace kivo::zip
