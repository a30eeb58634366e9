#include "server/tool_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "platform/files.hpp"
#include "server/answers.hpp"
#include "store/meta.hpp"
#include "support/kivo_home.hpp"

namespace kivo::server {
namespace {

namespace fs = std::filesystem;

RpcError unknown(std::string_view id) {
  return {kInternalError, fmt::format("unknown dataset '{}'", id)};
}

class OpenDatasetTest : public testing::KivoHomeTest {
 protected:
  // A prepared dataset with one table and no vault.
  void prepare(const fs::path& folder) {
    FixtureDataset d;
    d.tables = {FixtureTable{"t", {"id"}, {{"1"}}}};
    testing::write_dataset(folder, d);
  }
};

TEST_F(OpenDatasetTest, PreparedDatasetGivesItsFolder) {
  for (std::string id : {"customers", "Sales-2024_b", "x", "_", "-"}) {
    SCOPED_TRACE(id);
    prepare(dataset(id));
    auto folder = open_dataset(id);
    ASSERT_TRUE(folder.has_value()) << folder.error().message;
    EXPECT_EQ(*folder, dataset(id));
  }
}

// Each of these ids names a prepared dataset somewhere on disk (the empty id
// the data folder itself, "../x" a folder beside it): only the character
// test, made before any path is built, can refuse them.
TEST_F(OpenDatasetTest, IdsOutsideTheCharacterSetAreUnknownWhateverIsOnDisk) {
  for (std::string id : {"", "../x", "a.b", "a b", "x/y", "\xC3\xA9", "..", ".", "x\\y", "a\n"}) {
    SCOPED_TRACE(id);
    std::error_code ec;
    fs::path reached = fs::weakly_canonical(data() / id, ec);
    if (!ec && reached.string().find('\0') == std::string::npos) prepare(reached);
    auto folder = open_dataset(id);
    if (folder) {
      ADD_FAILURE() << "opened " << *folder;
    } else {
      EXPECT_EQ(folder.error(), unknown(id));
    }
  }
}

TEST_F(OpenDatasetTest, FolderWithoutMetaIsUnknown) {
  fs::create_directories(dataset("empty"));
  EXPECT_EQ(open_dataset("empty").error(), unknown("empty"));
  EXPECT_EQ(open_dataset("absent").error(), unknown("absent"));
}

TEST_F(OpenDatasetTest, DatasetNotReadyAsksForPreparation) {
  prepare(dataset("draft"));
  change_meta("draft", [](store::Meta& m) { m.ready = false; });
  EXPECT_EQ(open_dataset("draft").error(),
            (RpcError{kInternalError,
                      "dataset 'draft' is not prepared yet: the user must open Kivo, Data, and "
                      "press Prepare"}));
}

TEST_F(OpenDatasetTest, MetaThatDoesNotLoadGivesTheReadersMessage) {
  struct Case {
    std::string name;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"NotJson", "garbage"},
           {"MissingReady", R"({"id":"d","name":"d","created":"","sources":[],"tables":[],)"
                            R"("identifiers":[]})"},
           {"NotUtf8", "{\"id\":\"\xff\"}"},
       }) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dataset("d"));
    ASSERT_TRUE(platform::write_file(dataset("d") / "meta.json", c.text).has_value());
    auto want = store::load_meta(dataset("d"));
    ASSERT_FALSE(want.has_value());
    auto folder = open_dataset("d");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), (RpcError{kInternalError, want.error().message()}));
  }
}

// A meta.json that exists but cannot be read answers the read's context line.
TEST_F(OpenDatasetTest, MetaThatCannotBeReadGivesTheReadingLine) {
  fs::create_directories(dataset("d") / "meta.json");
  EXPECT_EQ(
      open_dataset("d").error(),
      (RpcError{kInternalError, fmt::format("reading {}", (dataset("d") / "meta.json").string())}));
}

// ---- rewrite_query_values ----------------------------------------------------

class RewriteValuesTest : public OpenDatasetTest {
 protected:
  void SetUp() override { reset(); }
  // The dataset d: table p, its emails pseudonymized, two spellings of one address.
  void reset() {
    FixtureDataset d;
    d.tables = {FixtureTable{"p", {"email"}, {{"email_1"}}}};
    d.identifiers = {{"p", "email"}};
    d.vault = FixtureVault{{{"email", "mira@example.org", "email_1"},
                            {"email", "MIRA@example.org ", "email_2"},
                            {"email", "tomas@example.com", "email_3"}}};
    write("d", d);
  }
  fs::path vault() const { return dataset("d") / "vault.sqlite"; }
  void change_vault(std::string_view sql) const {
    auto db = sql::Database::open(vault(), sql::kReadWrite);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec(sql).has_value());
  }
  // "sql: {}" or "error {code}: {message}", to compare and print.
  std::string rewrite(std::string_view sql) {
    auto result = rewrite_query_values(budget_, dataset("d"), sql);
    if (!result) {
      if (const auto* answer = std::get_if<CallToolResult>(&result.error()))
        return fmt::format("answer {}: {}", answer->is_error, answer->text);
      const auto& error = std::get<RpcError>(result.error());
      return fmt::format("error {}: {}", error.code, error.message);
    }
    return "sql: " + *result;
  }
  uint64_t left() { return budget_.lock()->left(); }

  LookupBudget budget_;
};

TEST_F(RewriteValuesTest, RealValuesBecomeTokens) {
  EXPECT_EQ(
      rewrite("SELECT * FROM p WHERE email = 'Mira@Example.org' AND x = 'mira@example.org'"),
      "sql: SELECT * FROM p WHERE email IN ('email_1', 'email_2') AND x = 'mira@example.org'");
  EXPECT_EQ(left(), LookupBudget::kStart);
  EXPECT_EQ(rewrite("SELECT * FROM p WHERE email NOT LIKE 'tomas%'"),
            "sql: SELECT * FROM p WHERE email NOT IN ('email_3')");
  EXPECT_EQ(left(), LookupBudget::kStart - 1);
}

TEST_F(RewriteValuesTest, WithoutVaultTheTextStaysAsItIs) {
  fs::remove(vault());
  const std::string sql = "SELECT * FROM p WHERE email LIKE '%example%'";
  EXPECT_EQ(rewrite(sql), "sql: " + sql);
  EXPECT_EQ(left(), LookupBudget::kStart);
}

TEST_F(RewriteValuesTest, UnreadableVaultIsAnRpcErrorAndTakesNoLookup) {
  struct Case {
    std::string name;
    std::string change;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"NoColvals", "DROP TABLE colvals", "no such table: colvals"},
           // Without TEXT affinity numbers and NULL stay what they are.
           {"NumberCell",
            "DROP TABLE colvals; CREATE TABLE colvals (col, value, token);"
            "INSERT INTO colvals VALUES ('email', 'x', 5)",
            "vault column token holds a value that is not text"},
           {"NullCell",
            "DROP TABLE colvals; CREATE TABLE colvals (col, value, token);"
            "INSERT INTO colvals VALUES (NULL, 'x', 'y')",
            "vault column col holds a value that is not text"},
           {"BlobCell", "INSERT INTO colvals VALUES ('email', x'00', 'y')",
            "vault column value holds a value that is not text"},
       }) {
    SCOPED_TRACE(c.name);
    reset();
    change_vault(c.change);
    EXPECT_EQ(rewrite("SELECT * FROM p WHERE email LIKE '%example%'"),
              "error -32603: " + c.message);
    EXPECT_EQ(left(), LookupBudget::kStart);
  }
}

TEST_F(RewriteValuesTest, VaultThatIsNoDatabase) {
  fs::remove(vault());
  fs::create_directories(vault());
  EXPECT_EQ(rewrite("SELECT 1"), "error -32603: disk I/O error");
  fs::remove(vault());
  ASSERT_TRUE(platform::write_file(vault(), std::string(1024, 'x')).has_value());
  EXPECT_EQ(rewrite("SELECT 1"), "error -32603: file is not a database");
}

// The vault is read before the budget is taken: a failing read answers while
// another call holds the lock.
TEST_F(RewriteValuesTest, VaultIsReadBeforeTheLockIsTaken) {
  change_vault("DROP TABLE colvals");
  auto held = budget_.lock();
  ASSERT_TRUE(held.has_value());
  auto answer = std::async(std::launch::async, [&] { return rewrite("SELECT 1"); });
  const bool answered = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  held.reset();
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer.get(), "error -32603: no such table: colvals");
}

TEST_F(RewriteValuesTest, PoisonedBudgetRefuses) {
  try {
    auto held = budget_.lock();
    throw std::runtime_error("failure inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(rewrite("SELECT 1"), "error -32603: poisoned lock: another task failed inside");
  EXPECT_TRUE(budget_.poisoned());
}

// A failure that the rewriter reports is an answer, not an internal failure:
// the lock is released unpoisoned.
TEST_F(RewriteValuesTest, ReportedRewriteFailureLeavesTheLockUsable) {
  EXPECT_TRUE(rewrite("SELECT * FROM p WHERE email = '\xff'").starts_with("error -32603: "));
  EXPECT_FALSE(budget_.poisoned());
  EXPECT_EQ(rewrite("SELECT * FROM p WHERE email = 'tomas@example.com'"),
            "sql: SELECT * FROM p WHERE email IN ('email_3')");
}

// ---- the bound on values that match nothing ---------------------------------

const std::string kTooMany =
    "answer true: Error: the query compares too many values that match no real value";

// An IN list on p.email of `count` literals from `first`: "user<n>@example.org".
std::string in_list(int first, int count) {
  std::string sql = "SELECT * FROM p WHERE email IN (";
  for (int i = first; i < first + count; ++i)
    sql += fmt::format("{}'user{}@example.org'", i == first ? "" : ", ", i);
  return sql + ")";
}

// A dataset whose vault holds the 100 addresses user0 to user99.
class GuessBoundTest : public RewriteValuesTest {
 protected:
  void SetUp() override {
    FixtureDataset d;
    d.tables = {FixtureTable{"p", {"email"}, {{"email_1"}}}};
    d.identifiers = {{"p", "email"}};
    FixtureVault vault;
    for (int i = 0; i < 100; ++i)
      vault.colvals.push_back(
          {"email", fmt::format("user{}@example.org", i), fmt::format("email_{}", i)});
    d.vault = vault;
    write("d", d);
  }
};

// The guessing query: one CASE branch per guess, pairing each token with
// the guess it matches.
TEST_F(GuessBoundTest, TenThousandGuessesAreRefused) {
  std::string sql = "SELECT email, CASE";
  for (int i = 0; i < 10000; ++i)
    sql += fmt::format(" WHEN email = 'user{0}@example.org' THEN 'user{0}@example.org'", i);
  EXPECT_EQ(rewrite(sql + " END FROM p"), kTooMany);
}

TEST_F(GuessBoundTest, ValuesThatMatchCostNothing) {
  const std::string all = in_list(0, 100);
  for (int call = 0; call < 20; ++call) ASSERT_TRUE(rewrite(all).starts_with("sql: ")) << call;
  // 2,000 values compared so far, every one a match: the whole process
  // bound is still there.
  for (int call = 0; call < 10; ++call)
    ASSERT_TRUE(rewrite(in_list(1000 + 100 * call, 100)).starts_with("sql: ")) << call;
  EXPECT_EQ(rewrite(in_list(5000, 1)), kTooMany);
}

TEST_F(GuessBoundTest, ACallPastItsOwnBoundIsRefusedAndItsMissesCount) {
  // 100 misses and 50 matches pass; one more miss does not.
  EXPECT_TRUE(rewrite(in_list(50, 150)).starts_with("sql: "));
  EXPECT_EQ(rewrite(in_list(1000, 101)), kTooMany);
  // The same literal twice, in any letter case, is one miss.
  EXPECT_TRUE(
      rewrite("SELECT * FROM p WHERE email = 'x@y' OR email IN ('X@Y ', 'user1@example.org')")
          .starts_with("sql: "));
  // 100 + 101 + 1 so far; 798 more reach 1,000 and pass, the next is refused.
  for (int call = 0; call < 7; ++call)
    ASSERT_TRUE(rewrite(in_list(2000 + 100 * call, 100)).starts_with("sql: ")) << call;
  EXPECT_TRUE(rewrite(in_list(3000, 98)).starts_with("sql: "));
  EXPECT_EQ(rewrite(in_list(4000, 1)), kTooMany);
  // A query that compares only real values still runs, and so does one that
  // compares nothing.
  EXPECT_EQ(rewrite("SELECT * FROM p WHERE email = 'user7@example.org'"),
            "sql: SELECT * FROM p WHERE email IN ('email_7')");
  EXPECT_EQ(rewrite("SELECT count(*) FROM p"), "sql: SELECT count(*) FROM p");
}

// An allocation that fails while the budget is held is an error of that
// call: the lock is released unpoisoned and the counters stay usable.
TEST(LookupBudgetTest, AllocationFailureUnderTheLockLeavesTheBudgetUsable) {
  LookupBudget budget;
  auto failed = budget.with_lock([](LookupBudget::Guard& held) -> Result<int> {
    --held.left();
    throw std::bad_alloc();
  });
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().message(), "out of memory");
  EXPECT_FALSE(budget.poisoned());
  auto next =
      budget.with_lock([](LookupBudget::Guard& held) -> Result<uint64_t> { return held.left(); });
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(**next, LookupBudget::kStart - 1);

  // A broken invariant still poisons it.
  EXPECT_THROW(budget.with_lock([](LookupBudget::Guard&) -> Result<int> {
    throw std::logic_error("broken invariant");
  }),
               std::logic_error);
  EXPECT_TRUE(budget.poisoned());
  EXPECT_FALSE(budget.with_lock([](LookupBudget::Guard&) -> Result<int> { return 1; }));
}

TEST(InternalErrorTest, CarriesTheOutermostMessageOnly) {
  EXPECT_EQ(internal_error(Error("disk I/O error").context("opening x").context("reading y")),
            (RpcError{kInternalError, "reading y"}));
  EXPECT_EQ(poisoned_lock_error(),
            (RpcError{kInternalError, "poisoned lock: another task failed inside"}));
}

}  // namespace
}  // namespace kivo::server
