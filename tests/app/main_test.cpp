// The executable as a child process: start-up, mode selection, exit codes and
// what reaches standard error. Every run gets a fresh, empty KIVO_HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/files.hpp"
#include "store/meta.hpp"
#include "support/child.hpp"
#include "support/scratch.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a new scratch folder as KIVO_HOME, so home_is_empty() proves that a failing run
// wrote nothing.
class MainTest : public ::testing::Test {
 protected:
  // Puts the executable first. By default no value is given for KIVO_WORKER_THREADS.
  ChildResult run(std::vector<std::string> args,
                  std::optional<std::string> workers = std::nullopt) {
    args.insert(args.begin(), kivo_data_exe());
    return run_child({.argv = std::move(args),
                      .env = {{"KIVO_HOME", home_.string()}, {"KIVO_WORKER_THREADS", workers}},
                      .timeout_seconds = 60});
  }
  bool home_is_empty() const { return fs::is_empty(home_); }

  // scratch_ is declared before home_, so it exists when home_ is initialized from its path;
  // swapping the two would read an unconstructed folder.
  TempFolder scratch_;
  const fs::path home_ = scratch_.path();
};

// What the server prints when standard input ends before the initialize request.
const char kHandshakeClosed[] = "Error: connection closed: initialized request\n";

TEST_F(MainTest, BadWorkerSettingStopsEveryModeBeforeItStarts) {
  struct Case {
    std::string value;
    bool names_value;
  };
  // Rejected: zero, empty, letters, surrounding spaces, a sign alone or doubled, a negative, and a
  // number too large to hold. Bytes that are not Unicode are not checked for being quoted back.
  const Case cases[] = {
      {"0", true},     {"", true},    {"abc", true},
      {" 4", true},    {"4 ", true},  {"-1", true},
      {"+", true},     {"++4", true}, {"99999999999999999999999", true},
      {"\xff", false},  // not Unicode
  };
  for (const Case& c : cases) {
    // Both the import mode and the server mode (no arguments) must refuse before starting, with
    // exit code 101 and nothing written.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"import", "Sales"}, std::vector<std::string>{}}) {
      ChildResult r = run(args, c.value);
      EXPECT_EQ(r.exit_code, 101) << c.value;
      EXPECT_EQ(r.out, "") << c.value;
      EXPECT_NE(r.err.find("KIVO_WORKER_THREADS"), std::string::npos) << r.err;
      if (c.names_value) {
        EXPECT_NE(r.err.find("\"" + c.value + "\""), std::string::npos) << r.err;
      }
      EXPECT_TRUE(home_is_empty()) << c.value;
    }
  }
}

TEST_F(MainTest, GoodWorkerSettingStarts) {
  // A leading plus and leading zeros are accepted. pdf-text with empty arguments exits 1 in the
  // reader, which shows the setting passed.
  for (const char* value : {"+4", "4", "1", "007"}) {
    ChildResult r = run({"pdf-text", "", "", ""}, value);
    EXPECT_EQ(r.exit_code, 1) << value << r.err;
  }
}

TEST_F(MainTest, ImportAloneIsTheUsageError) {
  ChildResult r = run({"import"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: usage: kivo-data import NAME FILE...\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(home_is_empty());
}

// Mode names match only exactly: case counts, and pdf-text needs exactly three arguments; anything
// else runs the server.
TEST_F(MainTest, EverythingElseStartsTheServer) {
  const std::vector<std::string> cases[] = {
      {},
      {"serve"},
      {"IMPORT", "Sales", "a.csv"},
      {"Pdf-Text", "a", "b", "c"},
      {"pdf-text", "a", "b"},
      {"pdf-text", "a", "b", "c", "d"},
      {"pdf-text"},
  };
  for (const auto& args : cases) {
    // Standard input ends before the initialize request.
    ChildResult r = run(args);
    EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, kHandshakeClosed) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
  // The server runs that end at the handshake leave KIVO_HOME untouched.
  EXPECT_TRUE(home_is_empty());
}

// Sends initialize, then the initialized notification, then ends the input, which counts as a
// clean stop with exit code 0.
TEST_F(MainTest, ServerEndsWithSuccessWhenInputEndsAfterTheHandshake) {
  ChildResult r = run_child(
      {.argv = {kivo_data_exe()},
       .input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                "\n"
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                "\n",
       .env = {{"KIVO_HOME", home_.string()}},
       .timeout_seconds = 60});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Output starts with the reply to request id 1. The single newline means the notification gets
  // no reply.
  EXPECT_EQ(r.out.rfind(R"({"jsonrpc":"2.0","id":1,"result":{)", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST_F(MainTest, PdfTextWithEmptyArgumentsFailsInTheReader) {
  ChildResult r = run({"pdf-text", "", "", ""});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: cannot load the PDF engine from ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// out.txt is filled with "old" beforehand, which proves that a failed read leaves the output file
// as it was.
TEST_F(MainTest, PdfTextErrorWithOneCauseAndOutputUntouched) {
  fs::path out = home_ / "out.txt";
  ASSERT_TRUE(platform::write_file(out, "old"));
  std::string library = (home_ / "missing" / "libpdfium.so").string();
  ChildResult r = run({"pdf-text", library, (home_ / "a.pdf").string(), out.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: cannot load the PDF engine from " + library + "\n\nCaused by:\n    " +
                       library + ": cannot open shared object file: No such file or directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(platform::read_file(out).value(), "old");
}

TEST_F(MainTest, ImportWithoutFilesLeavesAnEmptyDatasetNotReady) {
  // The name "Sales 2024" gives the folder sales-2024. The dataset stays on disk even though the
  // command fails.
  ChildResult r = run({"import", "Sales 2024"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: the dataset has no tables yet\n");
  EXPECT_EQ(r.out, "");
  auto meta = store::load_meta(home_ / "data" / "sales-2024");
  ASSERT_TRUE(meta) << meta.error().describe();
  EXPECT_EQ(meta->name, "Sales 2024");
  EXPECT_FALSE(meta->ready);
  EXPECT_TRUE(meta->identifiers.empty());
}

TEST_F(MainTest, CreatedFilesArePrivateExistingFoldersUnchanged) {
  // Setting home_ to 0755 first shows that the program keeps an existing folder's mode. The run's
  // own result does not matter here.
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  run({"import", "Sales"});
  struct stat st {};
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  for (fs::path folder : {home_ / "data", home_ / "data" / "sales"}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_EQ(::stat((home_ / "data" / "sales" / "meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The second file's type is refused, so the import stops there. The first file's table and source
// stay, and the third file is never read.
TEST_F(MainTest, ImportStopsAtTheFirstFileItCannotRead) {
  const fs::path customers = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/import/customers.csv";
  const fs::path notes = home_ / "notes.xyz";
  ASSERT_TRUE(platform::write_file(notes, "plain text"));
  ChildResult r = run({"import", "Shop", customers.string(), notes.string(), customers.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: " + notes.string() +
                       ": only CSV, Excel, SQLite, mail (.eml, .mbox) and documents (PDF, Word, "
                       "PowerPoint, HTML, text) can be imported\n");
  EXPECT_EQ(r.out, "");
  auto meta = store::load_meta(home_ / "data" / "shop");
  ASSERT_TRUE(meta) << meta.error().describe();
  EXPECT_EQ(meta->sources, std::vector<std::string>{customers.string()});
  ASSERT_EQ(meta->tables.size(), 1u);
  EXPECT_EQ(meta->tables[0].name, "customers");
  EXPECT_EQ(meta->tables[0].rows, 8u);
  EXPECT_FALSE(meta->ready);
}

TEST_F(MainTest, ImportReportsADatasetWithNothingDetected) {
  const fs::path amounts = home_ / "amounts.csv";
  // A semicolon-separated file with no identifiers is still imported, prepared and marked ready.
  ASSERT_TRUE(platform::write_file(amounts, "amount;paid\n12.5;1\n7;0\n"));
  ChildResult r = run({"import", "Amounts", amounts.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string first =
      "dataset amounts: 0 identifier columns, 0 values tokenized; 0 free-text columns, 0 "
      "identifiers replaced in text\n";
  ASSERT_TRUE(r.out.starts_with(first)) << r.out;
  std::string rest = r.out.substr(first.size());
  EXPECT_TRUE(rest.starts_with("check: ")) << r.out;
  // After the summary line comes only the check line, with no line listing detected columns.
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << r.out;
  auto meta = store::load_meta(home_ / "data" / "amounts");
  ASSERT_TRUE(meta) << meta.error().describe();
  EXPECT_TRUE(meta->ready);
}

TEST_F(MainTest, ImportTwiceWithOneNameMakesTwoDatasets) {
  const fs::path samples = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/import";
  // A second import under the same name gets the next free id, shop-2, rather than replacing shop.
  for (const char* id : {"shop", "shop-2"}) {
    ChildResult r = run({"import", "Shop", (samples / "customers.csv").string(),
                         (samples / "orders.sqlite").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(std::string("dataset ") + id + ": ")) << r.out;
    // The customers' names and addresses are found, and the orders' key into them.
    for (const char* line : {"\n  customers.email  email (", "\n  customers.last_name  name (",
                             "\n  orders.customer_email  email ("}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    auto meta = store::load_meta(home_ / "data" / id);
    ASSERT_TRUE(meta) << meta.error().describe();
    EXPECT_TRUE(meta->ready);
    EXPECT_EQ(meta->tables.size(), 2u);
  }
}

TEST_F(MainTest, ImportReportToAClosedOutputIsAnInternalFailure) {
  const fs::path customers = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/import/customers.csv";
  // Standard output is a pipe whose reading end is closed before the program
  // starts, so that every write to it fails.
  const char* closed_output =
      "import os, sys\n"
      "r, w = os.pipe()\n"
      "os.close(r)\n"
      "os.dup2(w, 1)\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n";
  ChildResult r = run_child({.argv = {"/usr/bin/python3", "-c", closed_output, kivo_data_exe(),
                                      "import", "Shop", customers.string()},
                             .env = {{"KIVO_HOME", home_.string()}},
                             .timeout_seconds = 60});
  // The failed report write is an internal failure (101). meta.json is already ready, so the
  // preparation finished before it.
  EXPECT_EQ(r.exit_code, 101) << r.err;
  EXPECT_NE(r.err.find("failed printing to stdout"), std::string::npos) << r.err;
  // Everything before the report was done.
  auto meta = store::load_meta(home_ / "data" / "shop");
  ASSERT_TRUE(meta) << meta.error().describe();
  EXPECT_TRUE(meta->ready);
}

TEST_F(MainTest, ArgumentThatIsNotUtf8IsAnInternalFailure) {
  // "\xff" is never valid UTF-8, and "\xc3" alone is a lead byte with no continuation. Both stop
  // on the main thread with 101 before anything is written to KIVO_HOME.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"import", "Sales\xff"}, std::vector<std::string>{"\xc3"}}) {
    ChildResult r = run(args);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("main thread"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not valid UTF-8"), std::string::npos) << r.err;
    EXPECT_TRUE(home_is_empty());
  }
}

}  // namespace
}  // namespace kivo::testing
