// The import of Word, PowerPoint, HTML and PDF documents by the real
// executable, through to the replica: each document is a row of `documents`,
// and the names written after a "Name:" label read as tokens there.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child.hpp"
#include "support/query_rows.hpp"
#include "support/scratch.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

TEST(DocumentImportTest, LabelledNamesInDocumentsBecomeTokens) {
  TempFolder home;
  const fs::path fixtures = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures";
  ChildResult r = run_child({.argv = {kivo_data_exe(), "import", "Letters",
                                      (fixtures / "documents/labelled.docx").string(),
                                      (fixtures / "documents/deck.pptx").string(),
                                      (fixtures / "documents/page.html").string(),
                                      (fixtures / "pdf/paragraphs.pdf").string()},
                             .env = {{"KIVO_HOME", home.path().string()}},
                             .timeout_seconds = 120});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const fs::path dataset = home.path() / "data" / "letters";
  const std::string select = "SELECT file, kind, text FROM documents ORDER BY rowid";
  const std::vector<std::string> original = query_rows(dataset / "original.sqlite", select);
  const std::vector<std::string> replica = query_rows(dataset / "replica.sqlite", select);
  ASSERT_EQ(original.size(), 4u);
  ASSERT_EQ(replica.size(), 4u);
  const std::vector<std::string> kinds = {"docx", "pptx", "html", "pdf"};
  const std::vector<std::string> names = {"Anna Berg", "Anna Berg", "Anna Berg", "Jane Doe"};
  for (size_t i = 0; i < replica.size(); ++i) {
    SCOPED_TRACE(kinds[i]);
    EXPECT_NE(original[i].find("|" + kinds[i] + "|"), std::string::npos) << original[i];
    EXPECT_NE(original[i].find(names[i]), std::string::npos) << original[i];
    EXPECT_EQ(replica[i].find(names[i]), std::string::npos) << replica[i];
    EXPECT_NE(replica[i].find("name_"), std::string::npos) << replica[i];
  }
}

}  // namespace
}  // namespace kivo::testing
