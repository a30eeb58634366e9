/*
 * Tests the server's lookup tools (data_sources, data_similar, data_export) against datasets that
 * the KivoHomeTest fixture writes into a temporary Kivo home. Each test writes datasets with
 * write, edits their meta with change_meta, calls a tool through one DataServer and compares the
 * ToolAnswer with the text, error text or RPC error it expects. The server's text-lookup budget is
 * shared state: a free-text similar lookup spends one of twenty, a token spends none, and a
 * poisoned budget lock fails similar and export but not the listing. Export tests read back the
 * single file written into the dataset's exports folder.
 */
#include "server/lookup_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "server/answers.hpp"
#include "store/meta.hpp"
#include "support/fifo.hpp"
#include "support/kivo_home.hpp"

namespace kivo::server {
namespace {

namespace fs = std::filesystem;

// The answer of data_sources both when the data folder is absent and when no dataset in it is
// marked ready.
constexpr std::string_view kNoDataset =
    "No dataset is prepared. The user can add one in Kivo: Data, Add files, Prepare.";
// Given both for text without three letters or digits in a row ("Jo", "a-b-c") and for any text
// once the session's lookups are spent.
constexpr std::string_view kRefused =
    "Refused: give at least 3 letters or digits in a row from what the user wrote, or a token; "
    "text lookups per session are limited.";

// customers(name, email), both pseudonymized. Against the text "abcdefgh"
// the four names score 1, 0.875, 0.625 and 0.6, and their tokens stand in
// 1, 2, 0 and 3 rows of the replica.
FixtureDataset customers() {
  FixtureDataset d;
  d.tables = {FixtureTable{"customers",
                           {"name", "email"},
                           {{"name_1", "email_1"},
                            {"name_2", "email_2"},
                            {"name_2", std::nullopt},
                            {"name_4", "email_1"},
                            {"name_4", std::nullopt},
                            {"name_4", std::nullopt}}}};
  // The pseudonymized columns; data_sources lists them as "table.column" in this order.
  d.identifiers = {{"customers", "name"}, {"customers", "email"}};
  // Each vault entry is prefix, real value, token; name_3 has a value but no replica row, so
  // similar reports it with 0 rows.
  d.vault = FixtureVault{{{"name", "abcdefgh", "name_1"},
                          {"name", "abcdefgx", "name_2"},
                          {"name", "abcdexyz", "name_3"},
                          {"name", "abcdefzzzzzz", "name_4"},
                          {"email", "mira@example.org", "email_1"},
                          {"email", "tomas@example.com", "email_2"}}};
  return d;
}

// gtest builds a new fixture for each test, so every test starts with a fresh DataServer and a
// full lookup budget.
class LookupToolsTest : public testing::KivoHomeTest {
 protected:
  // The dataset id defaults to "customers", the name every test writes its main dataset under.
  ToolAnswer similar(std::string_view column, std::string_view text,
                     std::string_view id = "customers") {
    return data_similar(server_,
                        SimilarParams{std::string(id), std::string(column), std::string(text)});
  }
  ToolAnswer export_(std::string_view sql, std::string_view id = "customers") {
    // Every export is named "Report", which is why the exported file's name ends in "-Report.csv".
    return data_export(server_, ExportParams{std::string(id), std::string(sql), "Report"});
  }
  uint64_t lookups_left() { return server_.lookups_left->lock()->left(); }

  // The one file of a dataset's export folder.
  std::string exported_file(std::string_view id = "customers") const {
    // Returns a marker instead of failing, so a test's EXPECT_EQ shows the mismatch next to the
    // expected answer.
    auto names = platform::list_folder(data() / "exports" / std::string(id));
    if (!names || names->size() != 1) return "(not exactly one file)";
    return names->front();
  }

  DataServer server_;
};

// --- data_sources ---

TEST_F(LookupToolsTest, SourcesWithoutAReadyDatasetAnswersTheNoDatasetText) {
  EXPECT_EQ(data_sources(), answer(kNoDataset)) << "no data folder";

  // An exports folder and a stray file at the top of the data folder must not count as datasets.
  fs::create_directories(data() / "exports");
  ASSERT_TRUE(platform::write_file(data() / "stray.txt", "x").has_value());
  write("draft", customers());  // has tables, but is not ready
  change_meta("draft", [](store::Meta& m) { m.ready = false; });
  EXPECT_EQ(data_sources(), answer(kNoDataset)) << "none ready";
}

// A dataset whose meta.json is a FIFO is left out like one whose meta.json
// cannot be read; the listing does not wait for a writer.
TEST_F(LookupToolsTest, SourcesSkipsAMetaThatIsAFifo) {
  FixtureDataset plain;
  plain.tables = {FixtureTable{"t", {"a"}, {{"1"}}}};
  plain.is_protected = false;
  write("fine", plain);
  fs::create_directories(dataset("fifo"));
  // Opening a FIFO for reading blocks until a writer appears, so the listing must not open it as a
  // plain file.
  testing::Fifo fifo(dataset("fifo") / "meta.json");
  const ToolAnswer listed = data_sources();
  ASSERT_TRUE(std::holds_alternative<CallToolResult>(listed));
  const std::string& text = std::get<CallToolResult>(listed).text;
  EXPECT_NE(text.find(R"("dataset": "fine")"), std::string::npos) << text;
  EXPECT_EQ(text.find("fifo"), std::string::npos) << text;
}

TEST_F(LookupToolsTest, SourcesListsReadyDatasetsNewestFirstWithSortedKeys) {
  write("older", customers());
  change_meta("older", [](store::Meta& m) {
    m.name = "Older";
    m.created = "2025-03-14 09:05";
    // A table present only in the meta still appears in the listing, with 0 rows and no columns.
    m.tables.push_back({"empty", 0, {}});
  });
  FixtureDataset plain;
  plain.tables = {FixtureTable{"t", {"a"}, {{"1"}, {"2"}}}};
  plain.is_protected = false;
  write("newer", plain);
  change_meta("newer", [](store::Meta& m) {
    m.name = "Newer \"ü\" \\ x\t\x01";
    m.created = "2025-03-15 08:00";
  });
  write("draft", customers());
  change_meta("draft", [](store::Meta& m) {
    m.created = "2025-03-16 08:00";
    m.ready = false;
  });

  EXPECT_EQ(data_sources(), answer(R"([
  {
    "dataset": "newer",
    "name": "Newer \"ü\" \\ x\t\u0001",
    "protected": false,
    "pseudonymized": [],
    "tables": [
      {
        "columns": [
          "a"
        ],
        "rows": 2,
        "table": "t"
      }
    ]
  },
  {
    "dataset": "older",
    "name": "Older",
    "protected": true,
    "pseudonymized": [
      "customers.name",
      "customers.email"
    ],
    "tables": [
      {
        "columns": [
          "name",
          "email"
        ],
        "rows": 6,
        "table": "customers"
      },
      {
        "columns": [],
        "rows": 0,
        "table": "empty"
      }
    ]
  }
])"));
}

TEST_F(LookupToolsTest, SourcesOrdersNewestFirstThenByLowerCasedName) {
  const struct {
    const char* name;
    const char* created;
    bool ready;
  } datasets[] = {
      {"beta", "2025-03-14 09:05", true},
      {"Draft", "2025-03-16 08:00", false},
      {"Gamma", "2025-03-15 08:00", true},
      {"Alpha", "2025-03-14 09:05", true},
  };
  // The listing's order depends on the file system (creation order, or a
  // hash of the names); with the records moved to other folder names in the
  // second round, at most one round can come out right without sorting.
  const std::string ids[] = {"a", "b", "c", "d"};
  for (size_t round = 0; round < 2; ++round) {
    // Each round starts from an empty data folder, so records from the first round cannot leak
    // into the second.
    fs::remove_all(data());
    for (size_t i = 0; i < std::size(datasets); ++i) {
      // In round 1 each record moves to the next folder id, so a listing in folder order would
      // differ between the rounds.
      const std::string& id = ids[(i + round) % std::size(ids)];
      write(id, customers());
      change_meta(id, [&](store::Meta& m) {
        m.name = datasets[i].name;
        m.created = datasets[i].created;
        m.ready = datasets[i].ready;
      });
    }
    const ToolAnswer listing = data_sources();
    ASSERT_TRUE(std::holds_alternative<CallToolResult>(listing));
    std::vector<std::string> names;
    for (const auto& entry : nlohmann::json::parse(std::get<CallToolResult>(listing).text)) {
      names.push_back(entry.at("name").get<std::string>());
    }
    // Gamma is newest among the ready ones; Alpha and beta share a created time and are ordered by
    // name; Draft is left out as not ready.
    EXPECT_EQ(names, (std::vector<std::string>{"Gamma", "Alpha", "beta"})) << "round " << round;
  }
}

// --- data_similar ---

TEST_F(LookupToolsTest, SimilarWritesOneLinePerMatchWithTwoDecimalsTiesToEven) {
  write("customers", customers());
  // Scores 0.875 and 0.625 are exact ties: rounding to even gives 0.88 (7 is odd) and 0.62 (2 is
  // even).
  EXPECT_EQ(similar("name", "abcdefgh"), answer("name_1 (similarity 1.00, 1 row)\n"
                                                "name_2 (similarity 0.88, 2 rows)\n"
                                                "name_3 (similarity 0.62, 0 rows)\n"
                                                "name_4 (similarity 0.60, 3 rows)"));
  // One free-text lookup spent: 20 became 19.
  EXPECT_EQ(lookups_left(), 19u);

  // A token as the text: its own value is the query, the token itself is
  // left out, and no lookup is spent.
  EXPECT_EQ(similar("customers.Name", "NAME_1"), answer("name_2 (similarity 0.88, 2 rows)\n"
                                                        "name_3 (similarity 0.62, 0 rows)\n"
                                                        "name_4 (similarity 0.60, 3 rows)"));
  EXPECT_EQ(lookups_left(), 19u);
}

TEST_F(LookupToolsTest, SimilarAnswersEveryOtherOutcomeWithItsText) {
  write("customers", customers());
  struct Case {
    std::string column, text;
    ToolAnswer want;
  };
  const Case cases[] = {
      {"customers.Email", "qqqqqqqq",
       answer("No value of customers.Email is similar enough (score \u2265 0.6).")},
      {"[City]", "Oslo",
       error_answer("[City] is not a pseudonymized column of this dataset; compare other columns "
                    "in data_query directly.")},
      {"name", "'name_99'", error_answer("Unknown token 'name_99'.")},
      {"name", "Jo", error_answer(kRefused)},
      {"name", "a-b-c", error_answer(kRefused)},
  };
  // A quoted token-shaped text is read as a token and rejected as unknown; a column outside the
  // pseudonymized set is an error answer, not an RPC error.
  for (const Case& c : cases) EXPECT_EQ(similar(c.column, c.text), c.want) << c.text;
}

TEST_F(LookupToolsTest, SimilarRefusesTheTwentyFirstTextLookup) {
  write("customers", customers());
  // Each "person N" passes the letters-in-a-row check, so it spends a lookup even though nothing
  // is similar enough.
  for (int i = 1; i <= 20; ++i) {
    const std::string text = fmt::format("person {}", i);
    EXPECT_EQ(similar("name", text),
              answer("No value of name is similar enough (score \u2265 0.6)."))
        << text;
  }
  // The 21st text is refused even though it would match exactly.
  EXPECT_EQ(similar("name", "abcdefgh"), error_answer(kRefused));
  EXPECT_EQ(lookups_left(), 0u);
  // A token costs nothing and still finds its neighbours.
  EXPECT_EQ(similar("name", "name_2"), answer("name_1 (similarity 0.88, 1 row)\n"
                                              "name_3 (similarity 0.75, 0 rows)\n"
                                              "name_4 (similarity 0.60, 3 rows)"));
}

TEST_F(LookupToolsTest, SimilarFailuresAreRpcErrors) {
  write("customers", customers());
  // Unknown ids, a path climbing out with "..", among them, are RPC errors and not tool errors.
  EXPECT_EQ(similar("name", "abcdefgh", "nope"), rpc_error("unknown dataset 'nope'"));
  EXPECT_EQ(similar("name", "abcdefgh", "../customers"),
            rpc_error("unknown dataset '../customers'"));

  // The row count needs the replica.
  fs::remove(data() / "customers" / "replica.sqlite");
  const ToolAnswer missing = similar("name", "abcdefgh");
  ASSERT_TRUE(std::holds_alternative<RpcError>(missing)) << ::testing::PrintToString(missing);
  EXPECT_EQ(std::get<RpcError>(missing).code, kInternalError);
  EXPECT_FALSE(std::get<RpcError>(missing).message.empty());
  // The lookup went ahead before the failure and stays spent.
  EXPECT_EQ(lookups_left(), 19u);
}

TEST_F(LookupToolsTest, PoisonedBudgetFailsTheLookupToolsButNotTheListing) {
  write("customers", customers());
  try {
    // The guard is destroyed while the exception unwinds, which is what marks the budget poisoned.
    auto held = server_.lookups_left->lock();
    throw std::runtime_error("a task failed while holding the budget");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(server_.lookups_left->poisoned());

  // Both kinds of lookup, the free-text one and the token one that spends nothing, and export too,
  // take the budget lock; data_sources does not.
  const ToolAnswer poisoned = rpc_error("poisoned lock: another task failed inside");
  EXPECT_EQ(similar("name", "abcdefgh"), poisoned);
  EXPECT_EQ(similar("name", "name_1"), poisoned);
  EXPECT_EQ(export_("SELECT name FROM customers"), poisoned);
  const ToolAnswer listing = data_sources();
  ASSERT_TRUE(std::holds_alternative<CallToolResult>(listing));
  EXPECT_TRUE(
      std::get<CallToolResult>(listing).text.starts_with("[\n  {\n    \"dataset\": \"customers\","))
      << ::testing::PrintToString(listing);
}

// --- data_export ---

TEST_F(LookupToolsTest, ExportNamesRowsColumnsAndTheFileOnly) {
  write("customers", customers());
  // The WHERE compares against the real value "abcdefgh", and the saved rows hold real values
  // rather than tokens.
  const ToolAnswer said = export_("SELECT name, email FROM customers WHERE name = 'abcdefgh'");
  const std::string file = exported_file();
  EXPECT_TRUE(file.ends_with("-Report.csv")) << file;
  EXPECT_EQ(said, answer(fmt::format("Saved 1 rows (name, email) with real values to {} in Kivo's "
                                     "exports folder. The user can open it from Kivo, Data, "
                                     "Exports.",
                                     file)));
  auto csv = platform::read_file(data() / "exports" / "customers" / file);
  ASSERT_TRUE(csv.has_value());
  // The CSV starts with a UTF-8 byte order mark, then the header line and one line per row, each
  // ending in a newline.
  EXPECT_EQ(*csv, "\xEF\xBB\xBFname,email\nabcdefgh,mira@example.org\n");
}

TEST_F(LookupToolsTest, ExportAnswers) {
  write("customers", customers());
  struct Case {
    std::string sql, want;  // "{}" stands for the file's name
  };
  // The recursive query yields 200001 rows; the export stops at 200000 and says so in the answer.
  const Case cases[] = {
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200001) "
       "SELECT i FROM n",
       "Saved 200000 rows (i) with real values to {} in Kivo's exports folder (first 200000 "
       "rows). The user can open it from Kivo, Data, Exports."},
      {"SELECT name, email AS mail FROM customers WHERE 0",
       "Saved 0 rows (name, mail) with real values to {} in Kivo's exports folder. The user can "
       "open it from Kivo, Data, Exports."},
  };
  for (const Case& c : cases) {
    // Clearing the exports lets exported_file find exactly the file this case wrote.
    fs::remove_all(data() / "exports");
    const ToolAnswer said = export_(c.sql);
    EXPECT_EQ(said, answer(fmt::format(fmt::runtime(c.want), exported_file()))) << c.sql;
  }
}

TEST_F(LookupToolsTest, ExportFailures) {
  write("customers", customers());
  // A writing statement is refused as a tool error, before anything is run.
  EXPECT_EQ(export_("DELETE FROM customers"),
            error_answer("Error: only reading queries are allowed"));
  EXPECT_EQ(export_("SELECT 1", "nope"), rpc_error("unknown dataset 'nope'"));
  // A dataset that exists but is not ready is an RPC error naming what the user must do.
  change_meta("customers", [](store::Meta& m) { m.ready = false; });
  EXPECT_EQ(export_("SELECT 1"),
            rpc_error("dataset 'customers' is not prepared yet: the user must open Kivo, Data, "
                      "and press Prepare"));
}

}  // namespace
}  // namespace kivo::server
