/*
 * Tests how datasets are named, created, listed, ordered and opened inside temporary folders.
 * dataset_slug turns a display name into a folder id, and create_dataset or Dataset::create claims
 * a free folder under that id, numbering it on a clash, and writes meta.json. list_datasets reads
 * records from given entry names and passes over any that do not load. dataset_order sorts newest
 * first, and open_original opens original.sqlite in read or write mode.
 */
#include "store/dataset.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "platform/files.hpp"
#include "store/meta.hpp"
#include "support/fifo.hpp"
#include "support/scratch.hpp"

namespace kivo::store {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;
namespace fs = std::filesystem;

TEST(DatasetSlugTest, MapsNameToId) {
  // Mixed capitals show lower-casing, and 45 bytes exceed the 40-byte cut.
  const std::string letters45 = "AbcdefghijKlmnopqrstUvwxyzabcdEfghijklmnOpqrs";
  const std::string letters39 = letters45.substr(0, 39);
  struct Case {
    std::string name;
    std::string want;
  };
  // ASCII letters and digits are kept lower-cased. Every run of anything else, including non-ASCII
  // and invalid bytes, becomes one dash, edge dashes are dropped, and an empty result becomes
  // "data". The cut to 40 bytes comes after trimming: 39 letters plus " and more" gives 39
  // letters, "-and-more", then the cut to 39 letters and "-".
  const Case cases[] = {
      {"Sales 2024", "sales-2024"},
      {"  Customers / Addresses (old) ", "customers-addresses-old"},
      {"B\xc3\xbc"
       "cher",
       "b-cher"},
      {"e\xcc\x81t\xc3\xa9", "e-t"},
      {"", "data"},
      {"!?-- ()", "data"},
      {"\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "data"},
      {"\xef\xbc\x91\xef\xbc\x92", "data"},  // full-width digits
      {"\xff\xfe", "data"},
      {"ABC_def--9", "abc-def-9"},
      {"a\xf0\x9f\x98\x80"
       "b",
       "a-b"},
      {letters45, "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
      {letters39 + " and more", "abcdefghijklmnopqrstuvwxyzabcdefghijklm-"},
      {letters45.substr(0, 40) + " x", "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
  };
  for (const Case& c : cases) EXPECT_EQ(dataset_slug(c.name), c.want) << c.name;
}

TEST(CreateDatasetTest, WritesFirstRecord) {
  TempFolder tmp;
  Path data = tmp.path() / "data";
  auto folder = create_dataset(data, "Sales 2024");
  ASSERT_TRUE(folder) << folder.error().joined();
  EXPECT_EQ(*folder, data / "sales-2024");
  auto meta = load_meta(*folder);
  ASSERT_TRUE(meta) << meta.error().joined();
  EXPECT_EQ(meta->id, "sales-2024");
  EXPECT_EQ(meta->name, "Sales 2024");
  // created is 16 characters in the shape YYYY-MM-DD HH:MM: dashes at 4 and 7, a space at 10, a
  // colon at 13.
  ASSERT_EQ(meta->created.size(), 16u);
  for (size_t i : {4, 7}) EXPECT_EQ(meta->created[i], '-');
  EXPECT_EQ(meta->created[10], ' ');
  EXPECT_EQ(meta->created[13], ':');
  // A new record starts not ready, protected, without audit and with every list empty.
  EXPECT_FALSE(meta->ready);
  EXPECT_TRUE(meta->is_protected);
  EXPECT_FALSE(meta->audit);
  EXPECT_TRUE(meta->sources.empty() && meta->tables.empty() && meta->identifiers.empty() &&
              meta->text_columns.empty() && meta->known_identifiers.empty() &&
              meta->links.empty() && meta->document_columns.empty());
  EXPECT_EQ(fs::directory_iterator(*folder)->path().filename(), "meta.json");
}

// A taken id gets "-2", "-3" and so on, compared after slugging, so "sales 2024" and "SALES-2024"
// clash with "Sales 2024". The stored name is always the one given.
TEST(CreateDatasetTest, TakenNamesGetNumbers) {
  TempFolder tmp;
  Path data = tmp.path() / "data";
  fs::create_directories(data);
  // A plain file blocks a name as a folder does, and so does a dangling
  // link, which the exclusive create finds taken.
  ASSERT_TRUE(platform::write_file(data / "notes", "x"));
  // The link points at nothing, yet the exclusive create still counts notes-2 as taken, so "Notes"
  // ends at notes-3.
  fs::create_symlink(tmp.path() / "nowhere", data / "notes-2");
  const std::string long_name = std::string(39, 'q') + " q";
  struct Case {
    std::string name;
    std::string want_id;
  };
  // The suffix goes on after the 40-byte cut and is not cut itself: the second long name gets 39
  // q's, "-" and "-2".
  const Case cases[] = {
      {"Sales 2024", "sales-2024"},
      {"sales 2024", "sales-2024-2"},
      {"SALES-2024", "sales-2024-3"},
      {"Notes", "notes-3"},
      {"", "data"},
      {"???", "data-2"},
      {long_name, std::string(39, 'q') + "-"},
      {long_name, std::string(39, 'q') + "--2"},
  };
  for (const Case& c : cases) {
    auto folder = create_dataset(data, c.name);
    ASSERT_TRUE(folder) << c.name << ": " << folder.error().joined();
    EXPECT_EQ(*folder, data / c.want_id);
    auto meta = load_meta(*folder);
    ASSERT_TRUE(meta) << c.want_id;
    EXPECT_EQ(meta->id, c.want_id);
    EXPECT_EQ(meta->name, c.name);
  }
  // The blocking file keeps its content, so claiming an id never overwrites an entry.
  auto file = platform::read_file(data / "notes");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "x");
}

// An "exports" entry is passed over by list_datasets below when it holds no record, yet a dataset
// may still take that id.
TEST(CreateDatasetTest, ExportsIsNotReserved) {
  TempFolder tmp;
  Path data = tmp.path() / "data";
  auto first = create_dataset(data, "Exports");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "exports");
  auto second = create_dataset(data, "Exports");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "exports-2");
}

TEST(CreateDatasetTest, MakesMissingHomeAndDataFolders) {
  TempFolder tmp;
  // data_folder() follows KIVO_HOME. Neither home nor home/data exists yet, and create_dataset
  // makes both.
  ScopedEnv home("KIVO_HOME", (tmp.path() / "home").string());
  auto folder = create_dataset(data_folder(), "x");
  ASSERT_TRUE(folder) << folder.error().joined();
  EXPECT_EQ(*folder, tmp.path() / "home" / "data" / "x");
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "home" / "data" / "x" / "meta.json"));
}

TEST(CreateDatasetTest, UncreatableDataFolderFailsWithSystemError) {
  TempFolder tmp;
  // With home as a plain file, making home/data fails. The error chain holds the system's message
  // alone.
  ASSERT_TRUE(platform::write_file(tmp.path() / "home", ""));
  auto folder = create_dataset(tmp.path() / "home" / "data", "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().chain(), std::vector<std::string>{"Not a directory"});
}

// Entries that are plain files, folders without meta.json, records missing fields (no-ready lacks
// ready and others), and names that vanished after listing are all skipped without failing the
// call.
TEST(ListDatasetsTest, PassesOverEverythingButLoadableRecords) {
  TempFolder tmp;
  Path data = tmp.path() / "data";
  auto alpha = create_dataset(data, "Alpha");
  auto beta = create_dataset(data, "Beta");
  ASSERT_TRUE(alpha && beta);
  ASSERT_TRUE(platform::write_file(data / "stray.txt", "{}"));
  fs::create_directories(data / "exports" / "alpha");
  fs::create_directories(data / "no-ready");
  ASSERT_TRUE(platform::write_file(
      data / "no-ready" / "meta.json",
      "{\"id\":\"no-ready\",\"name\":\"n\",\"created\":\"c\",\"sources\":[],\"tables\":[],"
      "\"identifiers\":[]}"));

  auto entries = platform::list_folder(data);
  ASSERT_TRUE(entries);
  entries->push_back("gone");  // listed, then removed before it was read
  std::vector<Meta> found = list_datasets(data, *entries);
  std::vector<std::string> ids;
  for (const Meta& m : found) ids.push_back(m.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "beta"}));

  // Listing order is kept.
  found = list_datasets(data, {"beta", "stray.txt", "alpha"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "beta");
  EXPECT_EQ(found[1].id, "alpha");
}

// Times compare as strings, which the fixed format orders by time, newest first. Ties go by
// lower-cased name, byte by byte.
TEST(DatasetOrderTest, NewestFirstThenNameIgnoringCase) {
  auto meta = [](std::string name, std::string created) {
    Meta m;
    m.id = name;
    m.name = std::move(name);
    m.created = std::move(created);
    return m;
  };
  std::vector<Meta> list = {
      meta("old", "2025-03-14 09:05"),
      meta("beta", "2025-03-15 08:00"),
      meta("alpha", "2025-03-15 08:00"),
      meta("Alpha", "2025-03-15 08:00"),
      meta("\xc3\x89"
           "clair",
           "2025-03-15 08:00"),
      meta("zeta", "2025-03-15 08:00"),
      meta("\xc3\xa9"
           "a",
           "2025-03-15 08:00"),
  };
  // A stable sort is needed: "alpha" and "Alpha" compare equal, and only a stable sort keeps their
  // input order.
  std::stable_sort(list.begin(), list.end(), dataset_order);
  std::vector<std::string> names;
  for (const Meta& m : list) names.push_back(m.name);
  // "É" lower-cases to "é", which sorts after ASCII letters byte by byte;
  // "Éclair" and "éa" compare on their second letters.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Alpha", "beta", "zeta",
                                             "\xc3\xa9"
                                             "a",
                                             "\xc3\x89"
                                             "clair",
                                             "old"}));

  EXPECT_TRUE(dataset_order(meta("b", "2025-03-15 08:00"), meta("a", "2025-03-14 09:05")));
  EXPECT_TRUE(dataset_order(meta("Alpha", "2025-03-15 08:00"), meta("beta", "2025-03-15 08:00")));
  // Names equal after lower-casing are equivalent: neither comes before the other.
  EXPECT_FALSE(dataset_order(meta("alpha", "t"), meta("Alpha", "t")));
  EXPECT_FALSE(dataset_order(meta("Alpha", "t"), meta("alpha", "t")));
}

// meta() hands out the record for changing, and save_meta writes it back to meta.json.
TEST(DatasetTest, CreateHoldsTheRecordItWrote) {
  TempFolder home;
  auto created = Dataset::create(home.path() / "data", "Sales 2024");
  ASSERT_TRUE(created) << created.error().describe();
  EXPECT_EQ(created->folder(), home.path() / "data" / "sales-2024");
  auto loaded = Dataset::open(created->folder());
  ASSERT_TRUE(loaded) << loaded.error().describe();
  EXPECT_EQ(loaded->meta(), created->meta());

  // Changes stay in memory until saved.
  created->meta().sources.push_back("a.csv");
  EXPECT_TRUE(load_meta(created->folder()).value().sources.empty());
  ASSERT_TRUE(created->save_meta());
  EXPECT_EQ(load_meta(created->folder()).value().sources, std::vector<std::string>{"a.csv"});
}

// Both accesses read a name in double quotes as a name: a column that a table
// lacks fails, on the connection detection reads and on the one the import
// writes alike. Only the import's creates a missing file.
TEST(DatasetTest, OneRuleOpensTheOriginal) {
  TempFolder folder;
  // A Dataset built straight from a folder and an empty Meta. open_original touches only
  // original.sqlite in that folder.
  const Dataset dataset(folder.path(), Meta{});
  const fs::path original = folder.path() / "original.sqlite";

  // Read mode on a missing file fails without creating it.
  auto missing = dataset.open_original(Access::Read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unable to open database file");
  EXPECT_FALSE(fs::exists(original));

  {
    auto db = dataset.open_original(Access::Write);
    ASSERT_TRUE(db) << db.error().describe();
    ASSERT_TRUE(db->exec("CREATE TABLE t (a); INSERT INTO t VALUES ('x')"));
  }
  // The writable connection was closed at the end of the block before the file is checked and
  // reopened.
  EXPECT_TRUE(fs::exists(original));
  for (Access access : {Access::Read, Access::Write}) {
    auto db = dataset.open_original(access);
    ASSERT_TRUE(db) << db.error().describe();
    auto known = db->prepare("SELECT \"a\" FROM t");
    EXPECT_TRUE(known);
    auto gone = db->prepare("SELECT \"gone\" FROM t");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "no such column: gone");
  }
  auto read = dataset.open_original(Access::Read);
  ASSERT_TRUE(read);
  // A connection opened for reading refuses writes.
  EXPECT_FALSE(read->exec("INSERT INTO t VALUES ('y')"));
}

// The path check must come before any open, since a blocking open of a FIFO waits for its other
// end. Both modes fail with the same message as a missing file.
TEST(DatasetTest, AFifoNamedOriginalIsRefusedUnopened) {
  TempFolder folder;
  const Dataset dataset(folder.path(), Meta{});
  testing::Fifo fifo(folder.path() / "original.sqlite");
  for (Access access : {Access::Read, Access::Write}) {
    auto db = dataset.open_original(access);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "unable to open database file");
  }
}

}  // namespace
}  // namespace kivo::store
