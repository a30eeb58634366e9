// The import command with a model installed beside the executable: a copy of
// kivo-data in a folder of its own, with a pii-basic/ folder holding the
// lookup model, its tokenizer and the test runtime. The model marks a name
// that no pattern and no other column knows; the replica must not hold it and
// the vault maps its token back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "store/dataset_files.hpp"
#include "support/child.hpp"
#include "support/query_rows.hpp"
#include "support/scratch.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kModels = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/model";

// kivo-data where it finds pii-basic/ beside itself. The program resolves its
// own path through /proc/self/exe, which follows symbolic links: a hard link
// where the file system allows one, else a copy.
fs::path install_with_model(const fs::path& folder) {
  const fs::path exe = folder / "kivo-data";
  std::error_code ec;
  fs::create_hard_link(kivo_data_exe(), exe, ec);
  if (ec) fs::copy_file(kivo_data_exe(), exe);
  const fs::path basic = folder / "pii-basic";
  fs::create_directory(basic);
  fs::copy_file(kModels / "lookup.onnx", basic / "model.onnx");
  fs::copy_file(kModels / "tokenizer.json", basic / "tokenizer.json");
  fs::create_symlink(KIVO_ONNXRUNTIME, basic / "libonnxruntime.so");
  return exe;
}

TEST(ImportModelTest, ModelFindsANameNoPatternKnows) {
  TempFolder program, home, files;
  const fs::path exe = install_with_model(program.path());
  const fs::path csv = files.path() / "letters.csv";
  std::ofstream(csv) << "id,notes\n"
                        "1,the letter from Quenby Ostrander-Vaill was sent\n"
                        "2,the letter was sent to Quenby Ostrander-Vaill\n"
                        "3,a word from the letter\n";

  ChildResult r = run_child(
      {.argv = {exe.string(), "import", "Letters", csv.string()},
       .env = {{"KIVO_HOME", home.path().string()},
               // The runtime keeps a few bytes of its environment
               // to the end; the suppressions used are not listed.
               {"LSAN_OPTIONS", "suppressions=" KIVO_LSAN_SUPPRESSIONS ":print_suppressions=0"}},
       .timeout_seconds = 120});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(", 2 identifiers replaced in text (text model)\n"), std::string::npos)
      << r.out;

  const fs::path dataset = home.path() / "data" / "letters";
  const std::vector<std::string> notes =
      query_rows(store::replica_path(dataset), "SELECT notes FROM letters ORDER BY id");
  ASSERT_EQ(notes.size(), 3u);
  for (const std::string& note : notes) {
    EXPECT_EQ(note.find("Quenby"), std::string::npos) << note;
    EXPECT_EQ(note.find("Ostrander"), std::string::npos) << note;
  }
  EXPECT_EQ(notes[2], "a word from the letter");

  // The name became one token, the same in both rows, and the vault gives it
  // back.
  const std::string prefix = "the letter from ", suffix = " was sent";
  ASSERT_TRUE(notes[0].starts_with(prefix) && notes[0].ends_with(suffix)) << notes[0];
  const std::string token =
      notes[0].substr(prefix.size(), notes[0].size() - prefix.size() - suffix.size());
  EXPECT_EQ(notes[1], "the letter was sent to " + token);
  EXPECT_EQ(query_rows(store::vault_path(dataset),
                       "SELECT value FROM tokens WHERE token = '" + token + "'"),
            std::vector<std::string>{"Quenby Ostrander-Vaill"});
}

}  // namespace
}  // namespace kivo::testing
