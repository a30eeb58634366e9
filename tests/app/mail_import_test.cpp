// A mailbox imported and prepared, in process and by the real executable:
// the messages and their recipients become tables, the mail columns and their
// link are declared in meta.json, and the replica shows tokens in place of
// names and addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "detect/columns.hpp"
#include "import/import_file.hpp"
#include "pseudo/replica.hpp"
#include "store/dataset.hpp"
#include "store/meta.hpp"
#include "support/child.hpp"
#include "support/dataset_steps.hpp"
#include "support/query_rows.hpp"
#include "support/scratch.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

const fs::path kFixtures = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/mail";

// What a prepared dataset of a mailbox holds: `messages` mails with four
// recipients in all, the first one sent by Anna Berg.
void expect_prepared_mailbox(const fs::path& dataset, uint64_t messages) {
  auto meta = store::load_meta(dataset);
  ASSERT_TRUE(meta) << meta.error().describe();
  const Texts columns = {"id", "message_id", "date", "from_name", "from_email", "subject", "body"};
  const std::vector<store::TableInfo> tables = {
      {"mail", messages, columns}, {"mail_recipients", 4, {"message", "kind", "name", "email"}}};
  EXPECT_EQ(meta->tables, tables);
  const std::vector<store::Column> declared = {{"mail", "from_name"},
                                               {"mail", "from_email"},
                                               {"mail_recipients", "name"},
                                               {"mail_recipients", "email"}};
  EXPECT_EQ(meta->known_identifiers, declared);
  for (const store::Column& c : declared) {
    EXPECT_NE(std::find(meta->identifiers.begin(), meta->identifiers.end(), c),
              meta->identifiers.end())
        << c.table << "." << c.column;
  }
  EXPECT_EQ(meta->links, std::vector<store::Link>({{"mail", "id", "mail_recipients", "message"}}));
  EXPECT_TRUE(meta->ready);

  // Every name and address of the replica is a token; the rows keep their links.
  const fs::path replica = dataset / "replica.sqlite";
  for (const char* sql :
       {"SELECT from_name, from_email FROM mail", "SELECT name, email FROM mail_recipients"}) {
    for (const std::string& row : query_rows(replica, sql)) {
      EXPECT_EQ(row.find('@'), std::string::npos) << row;
      EXPECT_EQ(row.find("Mueller"), std::string::npos) << row;
      EXPECT_EQ(row.find("Anna"), std::string::npos) << row;
    }
  }
  const Texts senders = query_rows(replica, "SELECT from_email FROM mail WHERE id = 1");
  ASSERT_EQ(senders.size(), 1u);
  EXPECT_TRUE(senders[0].starts_with("from_email_")) << senders[0];
  EXPECT_EQ(query_rows(replica,
                       "SELECT COUNT(*) FROM mail_recipients JOIN mail ON mail.id = "
                       "mail_recipients.message"),
            Texts({"4"}));
}

TEST(MailImportTest, UnprotectedMailboxPreparedWithTokens) {
  TempFolder home;
  auto dataset = store::create_dataset(home.path() / "data", "Inbox");
  ASSERT_TRUE(dataset) << dataset.error().describe();
  auto meta = store::load_meta(*dataset);
  ASSERT_TRUE(meta);
  meta->is_protected = false;
  ASSERT_TRUE(store::save_meta(*dataset, *meta));

  auto tables = testing::import_at(*dataset, kFixtures / "mailbox.mbox");
  ASSERT_TRUE(tables) << tables.error().describe();
  auto detections = testing::detect_at(*dataset);
  ASSERT_TRUE(detections) << detections.error().describe();
  meta = store::load_meta(*dataset);
  ASSERT_TRUE(meta);
  meta->identifiers.clear();
  for (const detect::Detection& d : *detections) meta->identifiers.push_back({d.table, d.column});
  ASSERT_TRUE(store::save_meta(*dataset, *meta));
  auto report = testing::build_replica_at(*dataset);
  ASSERT_TRUE(report) << report.error().describe();
  expect_prepared_mailbox(*dataset, 4);
}

// The import command makes a protected dataset: the names in the mail bodies
// are replaced as well.
TEST(MailImportTest, ImportCommandPreparesAMailbox) {
  TempFolder home;
  const fs::path mailbox = kFixtures / "mailbox.mbox";
  ChildResult r = run_child({.argv = {kivo_data_exe(), "import", "Inbox", mailbox.string()},
                             .env = {{"KIVO_HOME", home.path().string()}},
                             .timeout_seconds = 120});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  mail.from_email  "), std::string::npos) << r.out;
  const fs::path dataset = home.path() / "data" / "inbox";
  expect_prepared_mailbox(dataset, 4);
  const Texts body = query_rows(dataset / "replica.sqlite", "SELECT body FROM mail WHERE id = 1");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0].find("Mueller"), std::string::npos) << body[0];
  EXPECT_NE(body[0].find("this is the first message."), std::string::npos) << body[0];
}

}  // namespace
}  // namespace kivo::testing
