// The free-text pass, run through build_replica on small datasets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "pseudo/replica.hpp"
#include "store/dataset_files.hpp"
#include "store/meta.hpp"
#include "support/dataset_steps.hpp"
#include "support/kivo_home.hpp"
#include "support/query_rows.hpp"
#include "support/scratch.hpp"

namespace kivo::pseudo {
namespace {

namespace fs = std::filesystem;
using testing::FixtureDataset;
using testing::FixtureTable;
using Strings = std::vector<std::string>;

class TextPassTest : public testing::KivoHomeTest {
 protected:
  fs::path folder() const { return dataset("d"); }

  Result<ReplicaReport> build(const FixtureDataset& d,
                              const std::function<void(store::Meta&)>& change = {},
                              std::string_view sql = {}) {
    testing::write_original(folder(), d);
    if (change) change_meta("d", change);
    if (!sql.empty()) {
      auto db = sql::Database::open(store::original_path(folder()), sql::kReadWrite);
      EXPECT_TRUE(db);
      if (db) {
        EXPECT_TRUE(db->exec(sql));
      }
    }
    return testing::build_replica_at(folder());
  }
  // people(name COLLATE NOCASE, email, text), the text a document column:
  // `others` rows of other people, then ANNA BERG, labelled in her text,
  // Anna Berg and Tom Olsen, whose texts name her.
  Result<ReplicaReport> build_anna_berg(int others) {
    FixtureDataset d;
    d.tables = {FixtureTable{"people", {"name", "email", "text"}, {}}};
    d.identifiers = {{"people", "name"}, {"people", "email"}};
    std::string sql =
        "DROP TABLE people; CREATE TABLE people (name TEXT COLLATE NOCASE, email TEXT, text TEXT);";
    if (others > 0) {
      sql += fmt::format(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
          "INSERT INTO people SELECT 'Person ' || i, 'p' || i || '@example.org', "
          "'nothing to see' FROM n;",
          others);
    }
    sql +=
        "INSERT INTO people VALUES ('ANNA BERG', 'a@example.org', 'Kunde: Anna Berg'),"
        "('Anna Berg', 'b@example.org', 'Met Anna Berg today'),"
        "('Tom Olsen', 'c@example.org', 'Ask b@example.org about Anna Berg')";
    fs::remove_all(folder());
    return build(
        d,
        [](store::Meta& m) {
          m.document_columns = {{"people", "text"}};
        },
        sql);
  }
  // One column of the replica, in row order.
  Strings cells(std::string_view table, std::string_view column) const {
    return testing::query_rows(
        store::replica_path(folder()),
        fmt::format("SELECT {} FROM {} ORDER BY oid", sql::quote_identifier(column),
                    sql::quote_identifier(table)));
  }
  // The vault's tokens as "token|value", by token.
  Strings tokens() const {
    return testing::query_rows(store::vault_path(folder()),
                               "SELECT token, value FROM tokens ORDER BY token");
  }
};

// customers(name, email, note) with the identifier columns name and email;
// contacts(person, partner), where Anna Berg stands with Karl Weber.
FixtureDataset customers(Strings notes) {
  FixtureDataset d;
  d.tables = {
      FixtureTable{"customers",
                   {"name", "email", "note"},
                   {{"Anna Berg", "anna@example.org", notes.at(0)},
                    {"Tom Olsen", "tom@example.org", notes.at(1)},
                    {"Lena Fischer", std::nullopt, notes.at(2)}}},
      FixtureTable{"contacts", {"person", "partner"}, {{"Anna Berg", "Karl Weber"}}},
  };
  d.identifiers = {{"customers", "name"},
                   {"customers", "email"},
                   {"contacts", "person"},
                   {"contacts", "partner"}};
  return d;
}

TEST_F(TextPassTest, ARowsOwnAndCooccurringValues) {
  auto report = build(customers({
      "Frau Berg called about the invoice, Weber too",
      "Tom asked for the price of the blue model",
      "Lena Fischer wants to know when Weber comes back",
  }));
  ASSERT_TRUE(report) << report.error().joined();
  // Anna's row knows her name, her address and, through contacts, Karl
  // Weber; Lena's row knows neither Anna nor Karl. (A full name stands
  // whole nowhere here: that is replaced wherever it stands.)
  EXPECT_EQ(cells("customers", "note"), (Strings{"name_1 called about the invoice, partner_1 too",
                                                 "name_3 asked for the price of the blue model",
                                                 "name_2 wants to know when Weber comes back"}));
  EXPECT_EQ(report->free_text_columns, 1u);
  EXPECT_EQ(report->text_replacements, 4u);
  EXPECT_FALSE(report->text_model);
  EXPECT_EQ(store::load_meta(folder())->text_columns,
            (std::vector<store::Column>{{"customers", "note"}}));
}

// An address written in an unrelated text brings its owner's values along,
// whatever its letter case.
TEST_F(TextPassTest, AnAddressInTextBringsItsOwnersValues) {
  FixtureDataset d = customers({"a b c", "a b c", "a b c"});
  d.tables.push_back(
      FixtureTable{"tickets",
                   {"body"},
                   {{"Mail from ANNA@EXAMPLE.ORG today: Frau Berg asks for her money back"},
                    {"Frau Berg asks again, still without an answer"}}});
  auto report = build(d);
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(cells("tickets", "body"),
            (Strings{"Mail from email_1 today: name_1 asks for her money back",
                     "Frau Berg asks again, still without an answer"}));
}

// A full name of the dataset is replaced by its own token wherever it stands
// whole, in any row or table and any letter case, and no shorter match of a
// row's own name takes part of it.
TEST_F(TextPassTest, AFullNameIsReplacedWhereverItStandsWhole) {
  FixtureDataset d;
  d.tables = {
      FixtureTable{
          "customers",
          {"name", "email", "note"},
          {{"Tamsin Iversen", "tamsin.iversen@example.org",
            "Talked to Tamsin Rell about the order."},
           {"Tamsin Rell", "tamsin.rell@example.org", "Dr. Tamsin Rell and Anna Bergmann called"},
           {"Anna Berg", "anna.berg@example.org", "Dr. Tamsin Rell wrote"}}},
      FixtureTable{"tickets", {"body"}, {{"TAMSIN IVERSEN asked for Anna Berg's invoice"}}},
  };
  d.identifiers = {{"customers", "name"}, {"customers", "email"}};
  auto report = build(d);
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(cells("customers", "note"),
            (Strings{"Talked to name_3 about the order.",
                     // The row's own name takes its title; Anna Berg is no whole word here.
                     "name_3 and Anna Bergmann called", "Dr. name_3 wrote"}));
  EXPECT_EQ(cells("tickets", "body"), (Strings{"name_2 asked for name_1's invoice"}));
}

// messages(id, body) and recipients(message_id, name, address): the body
// knows the names and addresses of its own recipients through the link.
TEST_F(TextPassTest, ValuesOfLinkedRows) {
  FixtureDataset d;
  d.tables = {
      FixtureTable{"messages",
                   {"id", "body"},
                   {{"1", "Hello Lena Fischer and Max, see you in the office"},
                    {"2", "Hello Lena, nothing new from Max"}}},
      FixtureTable{"recipients",
                   {"message_id", "name", "address"},
                   {{"1", "Lena Fischer", "lena@example.org"},
                    {"1", "Max Muster", "max@example.org"},
                    {std::nullopt, "Lena Fischer", "l@example.org"}}},
  };
  d.identifiers = {{"recipients", "name"}, {"recipients", "address"}};
  auto report = build(d, [](store::Meta& m) {
    m.links = {{"messages", "id", "recipients", "message_id"}};
  });
  ASSERT_TRUE(report) << report.error().joined();
  // Message 2 has no recipients: nothing is known in its body.
  EXPECT_EQ(cells("messages", "body"), (Strings{"Hello name_1 and name_2, see you in the office",
                                                "Hello Lena, nothing new from Max"}));
}

TEST_F(TextPassTest, DocumentValuesAndDates) {
  FixtureDataset d;
  d.tables = {
      FixtureTable{"documents",
                   {"name", "text"},
                   {{"a.txt",
                     "Sent by Karl Weber <kw@example.org>\nKunde: Max Muster\nNr: 123\nOrder 123 "
                     "of 5 March 2021"},
                    {"b.txt", "Invoice of 12 March 2020, paid.\nKunde: Anna Berg"},
                    {"c.txt", "Visit on 3 March 2022 and again in March 2022 with the customer"}}}};
  auto report = build(d, [](store::Meta& m) { m.document_columns = {{"documents", "text"}}; });
  ASSERT_TRUE(report) << report.error().joined();
  // Labelled values take their tokens before the cell's other findings: Max
  // Muster is name_1, the display name before him name_2. Only the 123 right
  // after its label is an "id" span. "March" is a month word of these
  // documents; a date with it ends before the year.
  EXPECT_EQ(cells("documents", "text"),
            (Strings{"Sent by name_2 <email_1>\nKunde: name_1\nNr: id_1\nOrder 123 of date_1 2021",
                     "Invoice of date_2 2020, paid.\nKunde: name_3",
                     "Visit on date_3 2022 and again in date_4 2022 with the customer"}));
  EXPECT_EQ(tokens(), (Strings{"date_1|5 March", "date_2|12 March", "date_3|3 March",
                               "date_4|March", "email_1|kw@example.org", "id_1|123",
                               "name_1|Max Muster", "name_2|Karl Weber", "name_3|Anna Berg"}));
}

// Values found in one cell are replaced in the others, but never where they
// would reach into a token written before.
TEST_F(TextPassTest, TheSecondPassAcrossCells) {
  auto report = build(customers({
      "Forwarded: Greta Stein <greta@example.org> asks for a call",
      "\"1 Berlin\" <office@example.org> wrote: see Ref 987654 Berlin",
      "GRETA STEIN called again about Greta Steiner",
  }));
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(cells("customers", "note"),
            (Strings{"Forwarded: name_4 <email_3> asks for a call",
                     "\"name_5\" <email_4> wrote: see Ref number_1 Berlin",
                     "name_4 called again about Greta Steiner"}));
  EXPECT_EQ(report->text_replacements, 6u);
}

// The second pass reaches cells written batches of rows before the value
// was found, and still never into a token written before: here the rows
// come in the order of an index over the notes, not of their row ids. One
// worker or several, the cells read back are searched alike. The notes run
// past a read-back batch's rows, then past its bytes (the long notes).
TEST_F(TextPassTest, TheSecondPassReachesBackOverBatches) {
  FixtureDataset d = customers({"a b c", "a b c", "a b c"});
  FixtureTable& notes = d.tables[0];
  notes.rows[0][2] = "b: GRETA STEIN called again about Greta Steiner";
  notes.rows[1][2] = "c: \"1 Berlin\" <office@example.org> wrote: see Ref 987654 Berlin";
  const std::string long_note = "d: nothing to see " + std::string(4000, 'x');
  for (int i = 0; i < 20000; ++i) {
    notes.rows.push_back({std::nullopt, std::nullopt,
                          i % 3 ? (i < 16500 ? "d: nothing to see" : long_note) : "d: 1 Berlin"});
  }
  notes.rows.push_back({std::nullopt, std::nullopt,
                        "a: Forwarded: Greta Stein <greta@example.org> asks for a call"});
  for (const char* workers : {"1", "8"}) {
    SCOPED_TRACE(workers);
    testing::ScopedEnv threads("KIVO_WORKER_THREADS", workers);
    fs::remove_all(folder());
    // A column the index leaves out makes the index the cheaper scan.
    auto report = build(d, {},
                        "ALTER TABLE customers ADD COLUMN other;"
                        "CREATE INDEX by_note ON customers(note, name, email)");
    ASSERT_TRUE(report) << report.error().joined();
    Strings got = cells("customers", "note");
    EXPECT_EQ(got[0], "b: name_4 called again about Greta Steiner");
    EXPECT_EQ(got[1], "c: \"name_5\" <email_4> wrote: see Ref number_1 Berlin");
    EXPECT_EQ(got[3], "d: name_5");
    EXPECT_EQ(got[4], "d: nothing to see");
    EXPECT_EQ(got.back(), "a: Forwarded: name_4 <email_3> asks for a call");
    EXPECT_EQ(std::count(got.begin(), got.end(), "d: name_5"), 6667);
    EXPECT_EQ(std::count(got.begin(), got.end(), long_note), 2333);
    EXPECT_EQ(report->text_replacements, 6u + 6667u);
  }
}

// The second pass reads the cells back from the working copy, where a
// trigger copied with the table may have written anything: a cell that is
// not UTF-8 fails the build and is never searched.
TEST_F(TextPassTest, TheSecondPassRefusesTextThatIsNotUtf8) {
  const FixtureDataset d = customers({"Forwarded: Greta Stein <greta@example.org> asks for a call",
                                      "nothing to see", "nothing here either"});
  for (const char* workers : {"1", "8"}) {
    SCOPED_TRACE(workers);
    testing::ScopedEnv threads("KIVO_WORKER_THREADS", workers);
    fs::remove_all(folder());
    auto report = build(d, {},
                        "CREATE TRIGGER spoil AFTER UPDATE OF note ON customers "
                        "WHEN new.rowid = 1 BEGIN "
                        "UPDATE customers SET note = CAST(x'41ff' AS TEXT) WHERE rowid = 3; END");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "text is not valid UTF-8");
    EXPECT_FALSE(fs::exists(store::replica_path(folder())));
  }
}

// An address in text is replaced whole by its own token, whatever the names
// inside it and the names written next to it.
TEST_F(TextPassTest, AddressesKeepTheirOwnTokens) {
  FixtureDataset d;
  d.tables = {
      FixtureTable{"people",
                   {"name", "email"},
                   {{"Anna Berg", "anna.berg@example.org"},
                    {"Jonas Kraft", "jonas.kraft@example.net"},
                    {"Paul Okafor", "paul.okafor@example.net"}}},
      FixtureTable{"documents",
                   {"file", "text"},
                   {{"memo.txt",
                     "Questions go to anna.berg@example.org today.\nAlso "
                     "Anna.Berg@example.org and paul.okafor@example.net."}}},
      FixtureTable{"mail",
                   {"from_name", "from_email", "body"},
                   {{"Anna Berg", "anna.berg@example.org",
                     "please call Anna Berg at anna.berg@example.org"}}},
  };
  d.identifiers = {
      {"people", "name"}, {"people", "email"}, {"mail", "from_name"}, {"mail", "from_email"}};
  auto report = build(d, [](store::Meta& m) { m.document_columns = {{"documents", "text"}}; });
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(cells("documents", "text"),
            (Strings{"Questions go to email_1 today.\nAlso email_1 and email_3."}));
  EXPECT_EQ(cells("mail", "body"), (Strings{"please call name_1 at email_1"}));
}

// A mail import's subjects are free text however short: the number that a
// body's rewriting hid does not stand in the subject beside it. Short texts
// of other tables stay as they are.
TEST_F(TextPassTest, MessageSubjectsAreFreeText) {
  FixtureDataset d;
  d.tables = {
      FixtureTable{"mail",
                   {"from_email", "subject", "body"},
                   {{"anna@example.org", "Invoice 100234", "please pay invoice 100234 soon"},
                    {"tom@example.org", "Invoice 100235", "please pay invoice 100235 soon"}}},
      FixtureTable{"orders", {"ref", "note"}, {{"Invoice 100234", "paid by invoice 100234"}}},
  };
  d.identifiers = {{"mail", "from_email"}};
  auto report = build(d, [](store::Meta& m) { m.known_identifiers = {{"mail", "from_email"}}; });
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(cells("mail", "subject"), (Strings{"Invoice number_1", "Invoice number_2"}));
  EXPECT_EQ(cells("orders", "ref"), (Strings{"Invoice 100234"}));
  EXPECT_EQ(
      store::load_meta(folder())->text_columns,
      (std::vector<store::Column>{{"mail", "subject"}, {"mail", "body"}, {"orders", "note"}}));
}

// A column named RowId hides SQLite's row id under that name: rewritten
// text must still land in its own row.
TEST_F(TextPassTest, AColumnNamedRowId) {
  FixtureDataset d;
  d.tables = {FixtureTable{"notes",
                           {"RowId", "name", "note"},
                           {{"3", "Anna Berg", "Anna Berg wrote this note herself"},
                            {"1", "Tom Olsen", "Tom Olsen wrote this note himself"},
                            {"2", "Lena Fischer", "nothing about anybody in here"}}}};
  d.identifiers = {{"notes", "name"}};
  auto report = build(d);
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(cells("notes", "note"),
            (Strings{"name_1 wrote this note herself", "name_3 wrote this note himself",
                     "nothing about anybody in here"}));
  EXPECT_EQ(cells("notes", "RowId"), (Strings{"3", "1", "2"}));
}

TEST_F(TextPassTest, TablesWhoseRowsCannotBeReadFailTheBuild) {
  FixtureDataset d;
  d.tables = {FixtureTable{"notes",
                           {"ROWID", "Oid", "_rowid_", "note"},
                           {{"1", "2", "3", "a note of more than three words"}}}};
  auto hidden = build(d);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(),
            "cannot rewrite the free text of table notes: its columns rowid, oid and _rowid_ "
            "hide the row id");
  EXPECT_FALSE(fs::exists(store::replica_path(folder())));

  // 2,001 links into the table make its row query wider than SQLite allows.
  fs::remove_all(folder());
  d.tables = {FixtureTable{"notes", {"id", "note"}, {{"1", "a note of more than three words"}}},
              FixtureTable{"other", {"ref"}, {}}};
  auto wide = build(d, [](store::Meta& m) {
    for (int i = 0; i < 2001; ++i) m.links.push_back({"notes", "id", "other", "ref"});
  });
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "cannot read the free text of table notes");
  EXPECT_EQ(wide.error().causes(), (Strings{"too many columns in result set"}));
  EXPECT_FALSE(fs::exists(store::replica_path(folder())));
}

// NULL cells and cells in which nothing was found are never written: the
// trigger, copied with the table, refuses any write to those rows.
TEST_F(TextPassTest, OnlyChangedCellsAreWritten) {
  FixtureDataset d =
      customers({"Anna Berg is a good customer", "no names in here at all", "a b c"});
  d.tables[0].rows[2][2] = std::nullopt;
  auto report = build(d, {},
                      "CREATE TRIGGER keep BEFORE UPDATE OF note ON customers WHEN old.oid > 1 "
                      "BEGIN SELECT RAISE(ABORT, 'written'); END");
  ASSERT_TRUE(report) << report.error().joined();
  EXPECT_EQ(cells("customers", "note"),
            (Strings{"name_1 is a good customer", "no names in here at all", "NULL"}));
}

// The words of generated rows: two sets share no value.
struct Vocabulary {
  Strings first, last;
  std::string mail_domain, phone_prefix;                  // of the rows' own
  std::string nobodys_mail_domain, nobodys_phone_prefix;  // of values no row has
};
const Vocabulary kVocabulary = {{"Anna", "Tom", "Lena", "Karl", "Ida", "Jan"},
                                {"Berg", "Olsen", "Fischer", "Weber", "Schmidt", "Rell"},
                                "example.org",
                                "+49 170",
                                "example.com",
                                "+49 171"};
const Vocabulary kOtherVocabulary = {{"Mira", "Otto", "Pia", "Rolf", "Uta", "Vera"},
                                     {"Hahn", "Koch", "Lange", "Neumann", "Vogel", "Wolf"},
                                     "example.net",
                                     "+49 151",
                                     "example.info",
                                     "+49 152"};

// Rows of every kind the pass meets: names, e-mail addresses and phones of
// the row itself, of other rows and of nobody in the dataset, in notes and
// in documents with labels and dates, so that many tokens are given out
// during the pass and their numbers depend on the order of the cells.
FixtureDataset generated_rows(size_t n, const Vocabulary& words = kVocabulary) {
  std::mt19937 random(20261214);
  auto pick = [&](size_t count) {
    return std::uniform_int_distribution<size_t>(0, count - 1)(random);
  };
  const Strings& first = words.first;
  const Strings& last = words.last;
  FixtureTable customers{"customers", {"name", "email", "phone", "note"}, {}};
  FixtureTable documents{"documents", {"name", "text"}, {}};
  FixtureTable contacts{"contacts", {"person", "partner"}, {}};
  auto person = [&](size_t i) {
    return first[i % first.size()] + " " + last[i / first.size() % last.size()];
  };
  auto email = [&](size_t i) { return fmt::format("p{}@{}", i, words.mail_domain); };
  auto phone = [&](size_t i) {
    return fmt::format("{} {}", words.phone_prefix, 1000000 + i * 7919 % 9000000);
  };
  for (size_t i = 0; i < n; ++i) {
    std::string note;
    for (size_t k = pick(4) + 1; k > 0; --k) {
      const size_t other = pick(n);
      switch (pick(6)) {
        case 0:
          note += "Call " + person(other) + " at " + phone(other);
          break;
        case 1:
          note += "write to " + email(other) + " please";
          break;
        case 2:
          note += fmt::format("new number {} {}", words.nobodys_phone_prefix, pick(1000) + 2000000);
          break;
        case 3:
          note += fmt::format("ask new{}@{}", pick(50), words.nobodys_mail_domain);
          break;
        case 4:
          note += "Herr " + last[pick(last.size())] + " came";
          break;
        default:
          note += first[pick(first.size())] + "s order";
          break;
      }
      note += pick(2) ? ". " : "\n";
    }
    customers.rows.push_back({person(i), email(i), pick(5) ? std::optional(phone(i)) : std::nullopt,
                              pick(9) ? std::optional(note) : std::nullopt});
    documents.rows.push_back(
        {fmt::format("{}.txt", i),
         fmt::format("Kunde: {} {}\nNr: {}\nOrder of {} March 2021 for {}", first[pick(6)],
                     last[pick(6)], pick(400) + 100, pick(28) + 1, person(pick(n)))});
    if (pick(3) == 0) contacts.rows.push_back({person(i), person(pick(n))});
  }
  FixtureDataset d;
  d.tables = {customers, documents, contacts};
  d.identifiers = {{"customers", "name"},
                   {"customers", "email"},
                   {"customers", "phone"},
                   {"contacts", "person"},
                   {"contacts", "partner"}};
  return d;
}

// Cells are searched on several threads at once and rewritten in row order:
// the replica and the vault are those of one thread.
TEST_F(TextPassTest, SeveralThreadsWriteWhatOneThreadWrites) {
  const FixtureDataset d = generated_rows(700);
  auto run = [&](const char* workers) {
    testing::ScopedEnv threads("KIVO_WORKER_THREADS", workers);
    fs::remove_all(folder());
    auto report = build(d, [](store::Meta& m) { m.document_columns = {{"documents", "text"}}; });
    EXPECT_TRUE(report) << report.error().joined();
    std::vector<Strings> out = {cells("customers", "note"), cells("documents", "text"), tokens()};
    return out;
  };
  const std::vector<Strings> one = run("1");
  const std::vector<Strings> several = run("8");
  EXPECT_EQ(several, one);
  // The texts do give out tokens during the pass, in every kind.
  for (std::string_view kind : {"phone_", "email_", "name_", "id_", "date_"}) {
    EXPECT_GT(std::count_if(one[2].begin(), one[2].end(),
                            [&](const std::string& t) { return t.starts_with(kind); }),
              20)
        << kind;
  }
}

// Each cell's search is refilled in place from batch to batch of rows
// (4,096 each): rows searched after two batches of others, which share no
// value with them, are rewritten as they are alone, each token read back as
// its kind and value.
TEST_F(TextPassTest, RowsAfterBatchesOfOthersAreRewrittenAsAlone) {
  const FixtureDataset alone = generated_rows(400, kOtherVocabulary);
  FixtureDataset after = generated_rows(2 * 4096 + 100);
  const size_t before = after.tables[0].rows.size();
  for (size_t t = 0; t < after.tables.size(); ++t) {
    after.tables[t].rows.insert(after.tables[t].rows.end(), alone.tables[t].rows.begin(),
                                alone.tables[t].rows.end());
  }
  auto rewritten = [&](const FixtureDataset& d, size_t skip) {
    fs::remove_all(folder());
    auto report = build(d, [](store::Meta& m) { m.document_columns = {{"documents", "text"}}; });
    EXPECT_TRUE(report) << report.error().joined();
    std::map<std::string, std::string, std::less<>> read_back;  // token -> <kind:value>
    for (const std::string& t : tokens()) {
      const std::string token = t.substr(0, t.find('|'));
      read_back[token] =
          fmt::format("<{}:{}>", token.substr(0, token.rfind('_')), t.substr(token.size() + 1));
    }
    auto read = [&](std::string_view text) {
      std::string out;
      for (size_t i = 0; i < text.size();) {
        size_t end = i;
        while (end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
          ++end;
        }
        if (end == i) {
          out += text[i++];
          continue;
        }
        auto found = read_back.find(text.substr(i, end - i));
        out += found == read_back.end() ? text.substr(i, end - i) : found->second;
        i = end;
      }
      return out;
    };
    Strings out;
    for (const auto& [table, column] : {std::pair{"customers", "note"}, {"documents", "text"}}) {
      const Strings all = cells(table, column);
      for (size_t i = skip; i < all.size(); ++i) out.push_back(read(all[i]));
    }
    return out;
  };
  const Strings want = rewritten(alone, 0);
  EXPECT_EQ(rewritten(after, before), want);
  // The rows do have tokens of every kind.
  for (std::string_view kind : {"<phone:", "<email:", "<name:", "<id:", "<date:"}) {
    EXPECT_GT(std::count_if(want.begin(), want.end(),
                            [&](const std::string& t) { return t.find(kind) != t.npos; }),
              20)
        << kind;
  }
}

// Under NOCASE the identifier pass gives "Anna Berg" no token (it is one
// value with "ANNA BERG"), yet the rows know it. The first document labels
// it and so gives it a token; the cells after it, in the same batch of rows,
// know it from then on: the second through its row, the third through the
// address it holds. (On the first, ANNA BERG, its row's, wins.)
TEST_F(TextPassTest, AValueGivenATokenInTheTextIsKnownToTheCellsAfterIt) {
  for (const char* workers : {"1", "8"}) {
    SCOPED_TRACE(workers);
    testing::ScopedEnv threads("KIVO_WORKER_THREADS", workers);
    auto report = build_anna_berg(0);
    ASSERT_TRUE(report) << report.error().joined();
    EXPECT_EQ(cells("people", "text"),
              (Strings{"Kunde: name_1", "name_3 today", "Ask email_2 about name_3"}));
    EXPECT_EQ(tokens(),
              (Strings{"email_1|a@example.org", "email_2|b@example.org", "email_3|c@example.org",
                       "name_1|ANNA BERG", "name_2|Tom Olsen", "name_3|Anna Berg"}));
  }
}

// The same across batches of rows (4,096 rows each): the last row of the
// first batch labels Anna Berg, and the first rows of the next batch know
// her by the token given there, however many threads search them.
TEST_F(TextPassTest, AValueGivenATokenInOneBatchIsKnownToTheNextBatchsCells) {
  for (const char* workers : {"1", "3", "8"}) {
    SCOPED_TRACE(workers);
    testing::ScopedEnv threads("KIVO_WORKER_THREADS", workers);
    auto report = build_anna_berg(4095);
    ASSERT_TRUE(report) << report.error().joined();
    auto token = [&](std::string_view value) {
      Strings found = testing::query_rows(
          store::vault_path(folder()),
          fmt::format("SELECT token FROM tokens WHERE value = {}", sql::quote_literal(value)));
      return found.size() == 1 ? found[0] : "no single token for " + std::string(value);
    };
    const Strings text = cells("people", "text");
    ASSERT_EQ(text.size(), 4098u);
    EXPECT_EQ(text[4094], "nothing to see");
    EXPECT_EQ(Strings(text.end() - 3, text.end()),
              (Strings{"Kunde: " + token("ANNA BERG"), token("Anna Berg") + " today",
                       "Ask " + token("b@example.org") + " about " + token("Anna Berg")}));
    EXPECT_EQ(token("Anna Berg"), "name_4098");  // after the 4,097 names of the column
  }
}

}  // namespace
}  // namespace kivo::pseudo
