/*
 * Exercises the platform file helpers inside a scratch folder: reads, writes, copies, replacement,
 * folder creation and listing, permission bits and reads at offsets. Errors are compared as the
 * system's text for the failure, such as "No such file or directory".
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/scratch.hpp"

namespace kivo::platform {
namespace {

// scratch_ is declared before dir_, so it exists when dir_ takes its path; reordering would read
// an unbuilt folder.
class FilesTest : public ::testing::Test {
 protected:
  kivo::testing::TempFolder scratch_;
  const Path dir_ = scratch_.path();
};

TEST_F(FilesTest, ErrorsAreTheSystemsDescription) {
  ASSERT_TRUE(make_folder(dir_ / "folder"));
  struct Case {
    const char* what;
    Error error;
    const char* want;
  };
  // A mistaken success turns into the error "succeeded", so it fails the comparison instead of
  // having no error to read.
  auto error_of = [](auto result) { return result ? Error("succeeded") : result.error(); };
  const Case cases[] = {
      {"read missing", error_of(read_file(dir_ / "missing")), "No such file or directory"},
      {"read folder", error_of(read_file(dir_ / "folder")), "Is a directory"},
      {"read start of missing", error_of(read_file_prefix(dir_ / "missing", 5)),
       "No such file or directory"},
      {"read start of folder", error_of(read_file_prefix(dir_ / "folder", 0)), "Is a directory"},
      {"write in missing folder", error_of(write_file(dir_ / "no" / "f", "x")),
       "No such file or directory"},
      {"write over folder", error_of(write_file(dir_ / "folder", "x")), "Is a directory"},
      {"remove missing", error_of(remove_file(dir_ / "missing")), "No such file or directory"},
      {"list missing", error_of(list_folder(dir_ / "missing")), "No such file or directory"},
      {"rename missing", error_of(rename_over(dir_ / "missing", dir_ / "b")),
       "No such file or directory"},
      {"copy missing", error_of(copy_file_over(dir_ / "missing", dir_ / "c")),
       "No such file or directory"},
      {"copy folder", error_of(copy_file_over(dir_ / "folder", dir_ / "c")), "Is a directory"},
      {"sync missing", error_of(sync_file(dir_ / "missing")), "No such file or directory"},
      {"replace in missing folder",
       error_of(replace_file(dir_ / "no" / "f", dir_ / "no" / "t", "")),
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error, Error(c.want)) << c.what;
  }
  ASSERT_TRUE(write_file(dir_ / "file", "x"));
  // A path whose parent is a file fails with "Not a directory" rather than a missing-file error.
  auto below_file = make_folders(dir_ / "file" / "sub");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().message(), "Not a directory");
}

TEST_F(FilesTest, WriteReadAndTruncate) {
  Path file = dir_ / "f";
  // The length 18 is given so that the string keeps its NUL and the bytes after it.
  ASSERT_TRUE(write_file(file, std::string("long text\0with nul", 18)));
  EXPECT_EQ(read_file(file).value(), std::string("long text\0with nul", 18));
  // A shorter write must truncate, leaving none of the earlier longer text.
  ASSERT_TRUE(write_file(file, "short"));
  EXPECT_EQ(read_file(file).value(), "short");
  ASSERT_TRUE(write_file(file, ""));
  EXPECT_EQ(read_file(file).value(), "");
}

TEST_F(FilesTest, ReadFilePrefixStopsAtTheLimit) {
  Path file = dir_ / "f";
  ASSERT_TRUE(write_file(file, "From here"));
  EXPECT_EQ(read_file_prefix(file, 5).value(), "From ");
  EXPECT_EQ(read_file_prefix(file, 100).value(), "From here");
  EXPECT_EQ(read_file_prefix(file, 0).value(), "");
}

TEST_F(FilesTest, CopyFileReplacesTheTargetsBytes) {
  Path from = dir_ / "from", to = dir_ / "to";
  // 3 MiB of bytes i * 7 % 251, a pattern that shows misplaced chunks, copied over a 4 MiB target
  // that must shrink.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(write_file(to, std::string(4 << 20, 'x')));
  for (const std::string& bytes : {big, std::string(), std::string("short")}) {
    ASSERT_TRUE(write_file(from, bytes));
    ASSERT_TRUE(copy_file_over(from, to));
    EXPECT_EQ(read_file(to).value(), bytes);
    EXPECT_TRUE(sync_file(to));
  }
  ASSERT_TRUE(make_folder(dir_ / "folder"));
  auto over_folder = copy_file_over(from, dir_ / "folder");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().message(), "Is a directory");
}

TEST_F(FilesTest, CreateNewFileIsExclusive) {
  Path file = dir_ / "f";
  bool exists = true;
  // exists is set to whether the file was already there, false on this first call.
  ASSERT_TRUE(create_new_file(file, "first", &exists));
  EXPECT_FALSE(exists);
  auto second = create_new_file(file, "second", &exists);
  ASSERT_FALSE(second);
  EXPECT_TRUE(exists);
  EXPECT_EQ(second.error().message(), "File exists");
  EXPECT_EQ(read_file(file).value(), "first");
}

TEST_F(FilesTest, AppendAddsAtTheEnd) {
  Path file = dir_ / "log.jsonl";
  ASSERT_TRUE(append_to_file(file, "{\"a\":1}\n"));
  ASSERT_TRUE(append_to_file(file, "{\"b\":2}\n"));
  EXPECT_EQ(read_file(file).value(), "{\"a\":1}\n{\"b\":2}\n");
}

TEST_F(FilesTest, ReplaceFileSwapsContentWhole) {
  Path file = dir_ / "meta.json", temp = dir_ / "meta.json.tmp";
  ASSERT_TRUE(write_file(file, "old"));
  // A temp file left from before is overwritten and, after the swap, gone.
  ASSERT_TRUE(write_file(temp, "stale leftover of an earlier failure"));
  ASSERT_TRUE(replace_file(file, temp, "new"));
  EXPECT_EQ(read_file(file).value(), "new");
  EXPECT_FALSE(entry_exists(temp));
}

TEST_F(FilesTest, FoldersAndListing) {
  // true when the folder was made, false when it already existed; both count as success.
  EXPECT_EQ(make_folder(dir_ / "a").value(), true);
  EXPECT_EQ(make_folder(dir_ / "a").value(), false);
  ASSERT_TRUE(make_folders(dir_ / "b" / "c" / "d"));
  // A path that already exists succeeds again.
  ASSERT_TRUE(make_folders(dir_ / "b" / "c"));
  ASSERT_TRUE(write_file(dir_ / "file", ""));
  auto names = list_folder(dir_).value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "file"}));
  EXPECT_TRUE(entry_exists(dir_ / "b" / "c" / "d"));
  EXPECT_TRUE(entry_exists(dir_ / "file"));
  EXPECT_FALSE(entry_exists(dir_ / "nothing"));
  ASSERT_TRUE(remove_file(dir_ / "file"));
  EXPECT_FALSE(entry_exists(dir_ / "file"));
}

TEST_F(FilesTest, CreatedEntriesFollowTheProcessMask) {
  // The mask 077 clears group and other bits, so created files show 0600 and folders 0700.
  mode_t old = ::umask(077);
  ASSERT_TRUE(write_file(dir_ / "f", "x"));
  ASSERT_TRUE(make_folder(dir_ / "d"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FilesTest, PrivateFolders) {
  // Two calls with the same prefix must give distinct folders under dir_.
  auto first = make_private_folder(dir_, "kivo-pdf-");
  auto second = make_private_folder(dir_, "kivo-pdf-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), dir_);
  EXPECT_EQ(first->filename().string().rfind("kivo-pdf-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // whatever the process mask

  ASSERT_TRUE(write_file(*first / "text.txt", "x"));
  ASSERT_TRUE(remove_folder(*first));
  EXPECT_FALSE(entry_exists(*first));
  // Removing a folder that is already gone still succeeds.
  EXPECT_TRUE(remove_folder(*first));  // already gone
  EXPECT_EQ(make_private_folder(dir_ / "missing", "x").error().message(),
            "No such file or directory");
}

TEST_F(FilesTest, ReadAtOffsets) {
  ASSERT_TRUE(write_file(dir_ / "f", "0123456789"));
  auto file = ReadFile::open(dir_ / "f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->length(), 10u);
  char buffer[4] = {};
  ASSERT_TRUE(file->read_at(6, buffer, 4));
  EXPECT_EQ(std::string_view(buffer, 4), "6789");
  // 7 plus 4 passes the 10-byte length, so a short read counts as failure.
  EXPECT_FALSE(file->read_at(7, buffer, 4));  // the file ends first
  // An offset of 2^63 lies far past any file end and must fail, not wrap.
  EXPECT_FALSE(file->read_at(uint64_t{1} << 63, buffer, 1));
  EXPECT_EQ(ReadFile::open(dir_ / "missing").error().message(), "No such file or directory");
}

}  // namespace
}  // namespace kivo::platform
