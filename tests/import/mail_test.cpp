/*
 * Tests the mail import at three levels: MboxSplitter cuts an mbox stream into raw messages,
 * read_mail parses one raw message into a MailMessage, and a whole import writes .eml and .mbox
 * files into a dataset. The splitter and parser tests feed inline strings and compare the results
 * field by field. ImportMailTest creates a fresh dataset in a temporary folder for each test and
 * imports fixture files or written files. It then checks the rows of the tables mail and
 * mail_recipients in original.sqlite, with columns joined by '|' and NULL for a missing value,
 * along with the dataset's meta.
 */
#include "import/mail.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "import/import_file.hpp"
#include "platform/files.hpp"
#include "store/dataset.hpp"
#include "store/meta.hpp"
#include "support/dataset_steps.hpp"
#include "support/query_rows.hpp"
#include "support/scratch.hpp"

namespace kivo::import {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using Texts = std::vector<std::string>;
using std::nullopt;
using testing::TempFolder;

// Fixtures are read in place from the source tree, so KIVO_SOURCE_DIR must be defined when this
// file is compiled.
const fs::path kFixtures = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/mail";

// Feeds the whole mailbox in one add call and lets finish flush the last open message; the chunked
// test below uses this as its reference result.
std::vector<std::string> split(std::string_view mbox) {
  MboxSplitter splitter;
  splitter.add(mbox);
  return splitter.finish();
}

// The cases set the splitting rules. Text before the first separator is dropped, and input without
// any separator gives no messages. The separator line itself never goes into a message. One '>' is
// removed from a line that is only '>'s followed by "From ".
TEST(MboxSplitterTest, SeparatorsQuotesAndTheTextBeforeTheFirst) {
  struct Case {
    std::string mbox;
    Texts want;
  };
  const Case cases[] = {
      {"", {}},
      {"no separator at all\nSubject: x\n\nbody\n", {}},
      {"before\nFrom a\nx\n", {"x\n"}},
      {"From a\nSubject: one\n\nbody\nFrom b\nSubject: two\n",
       {"Subject: one\n\nbody\n", "Subject: two\n"}},
      // A separator without a newline at the end still opens a message.
      {"From a\nx\nFrom b", {"x\n", ""}},
      {"From a\n>From x\n>>From y\n>>>From z\n", {"From x\n>From y\n>>From z\n"}},
      // Only '>'s directly before "From " are quotes; "from" and "From:" are text.
      {"From a\n> From x\n>from x\n>From:x\nFrom:y\nfrom z\n",
       {"> From x\n>from x\n>From:x\nFrom:y\nfrom z\n"}},
      // A last line without its newline is kept; CR LF lines are split alike.
      {"From a\r\nSubject: x\r\n\r\nlast", {"Subject: x\r\n\r\nlast"}},
      {"From a\n>From end", {"From end"}},
  };
  // The mailbox text is streamed into the failure message so that a failing case shows its input.
  for (const Case& c : cases) EXPECT_EQ(split(c.mbox), c.want) << c.mbox;
}

TEST(MboxSplitterTest, PiecesOfAnySizeGiveTheSameMessages) {
  // Mailboxes whose lines straddle the piece boundaries in every way.
  std::mt19937 random(17);
  const char* lines[] = {"From a b\n", ">From x\n", ">>From y\n", "From: z\n", "text\n",
                         "\n",         "From ",     "From",       ">",         "\r\n"};
  int separators_cut = 0;
  for (int round = 0; round < 300; ++round) {
    std::string mbox;
    for (int i = std::uniform_int_distribution(0, 40)(random); i > 0; --i) {
      mbox += lines[std::uniform_int_distribution<size_t>(0, std::size(lines) - 1)(random)];
    }
    const std::vector<std::string> whole = split(mbox);
    // Piece sizes run from 1 to 9 bytes, so a separator can be cut anywhere, including one byte at
    // a time.
    const size_t piece = std::uniform_int_distribution<size_t>(1, 9)(random);
    MboxSplitter splitter;
    for (size_t at = 0; at < mbox.size(); at += piece) {
      const std::string_view part = std::string_view(mbox).substr(at, piece);
      // Counts cuts that fall just after the 'F' of "From ", which can only happen when the piece
      // is at least 4 bytes long.
      if (part.starts_with("rom ") && at > 0 && mbox[at - 1] == 'F') ++separators_cut;
      splitter.add(part);
    }
    ASSERT_EQ(splitter.finish(), whole) << mbox;
  }
  // Guards against a passing run in which the random input never split a separator across pieces.
  EXPECT_GT(separators_cut, 10);
}

// One message of the given header lines and body.
std::string message(const std::string& headers, const std::string& body = "Text.\n") {
  // The headers end with their own newline; the added "\n" is the blank line that closes the
  // header block.
  return headers + "\n" + body;
}

// On a parse failure this marks the test failed but returns an empty MailMessage, so the caller's
// field checks still run instead of dereferencing an empty result.
MailMessage read(const std::string& raw) {
  auto m = read_mail(raw);
  EXPECT_TRUE(m) << raw;
  return m ? *m : MailMessage{};
}

TEST(ReadMailTest, WhatDoesNotParse) {
  EXPECT_FALSE(read_mail(""));
  EXPECT_FALSE(read_mail("this first line is no header\n\nbody\n"));
  // A leading mbox separator in a single message is skipped.
  auto m = read_mail("From someone Tue Mar  5 14:07:09 2024\nSubject: x\n\nbody\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject, "x");
}

TEST(ReadMailTest, MessageIdOfTheLastHeader) {
  struct Case {
    std::string headers;
    std::optional<std::string> want;
  };
  // The last Message-ID header wins, matched regardless of case. Within one header, the last
  // bracketed id is used, and an id without brackets is taken trimmed. An empty header or "<>"
  // gives an empty string, not nullopt, so it differs from having no header.
  const Case cases[] = {
      {"Subject: none\n", nullopt},
      {"Message-ID: <a@example.org>\n", "a@example.org"},
      {"Message-ID: <a@example.org> <b@example.org>\n", "b@example.org"},
      {"Message-ID: <a@example.org>\nMessage-Id: <b@example.org>\n", "b@example.org"},
      {"Message-ID: bare@example.org\n", "bare@example.org"},
      {"Message-ID:  <spaced@example.org> \n", "spaced@example.org"},
      {"Message-ID: <>\n", ""},
      {"Message-ID:\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(read(message(c.headers)).message_id, c.want) << c.headers;
}

TEST(ReadMailTest, SenderAndRecipientsFromTheLastHeaders) {
  struct Case {
    std::string headers;
    std::optional<std::string> from_name, from_email;
    std::vector<MailRecipient> recipients;
  };
  // Only the last header of each kind counts. From keeps the first address of its list. Group
  // syntax is unwrapped, and empty addresses such as "<>" give no email and no recipient row.
  // Recipients always come out as To, then Cc, then Bcc. A quoted display name loses its outer
  // spaces but keeps its inner ones.
  const Case cases[] = {
      {"From: only@example.org\n", nullopt, "only@example.org", {}},
      {"From: A <a@example.org>, B <b@example.org>\n", "A", "a@example.org", {}},
      {"From: A <a@example.org>\nFrom: B <b@example.org>\n", "B", "b@example.org", {}},
      // The raw value is parsed: a comma inside an encoded word is no separator.
      {"From: =?UTF-8?Q?M=C3=BCller=2C_Hans?= <h@example.org>\n",
       "Müller, Hans",
       "h@example.org",
       {}},
      {"From: Group: g@example.org;\n", nullopt, "g@example.org", {}},
      {"From: <>\n", nullopt, nullopt, {}},
      {"To: a@example.org, B <b@example.org>\nCc: C <c@example.org>\nBcc: d@example.org\n",
       nullopt,
       nullopt,
       {{"to", nullopt, "a@example.org"},
        {"to", "B", "b@example.org"},
        {"cc", "C", "c@example.org"},
        {"bcc", nullopt, "d@example.org"}}},
      // Bcc before To in the header: the rows still go To, Cc, Bcc.
      {"Bcc: d@example.org\nCc: c@example.org\nTo: a@example.org\n",
       nullopt,
       nullopt,
       {{"to", nullopt, "a@example.org"},
        {"cc", nullopt, "c@example.org"},
        {"bcc", nullopt, "d@example.org"}}},
      {"To: first@example.org\nTo: second@example.org\n",
       nullopt,
       nullopt,
       {{"to", nullopt, "second@example.org"}}},
      {"To: Team: a@example.org, B <b@example.org>;, c@example.org\n",
       nullopt,
       nullopt,
       {{"to", nullopt, "a@example.org"},
        {"to", "B", "b@example.org"},
        {"to", nullopt, "c@example.org"}}},
      {"To: undisclosed-recipients:;\n", nullopt, nullopt, {}},
      {"To: <>, Name <>\n", nullopt, nullopt, {}},
      {"To: \"  Spaced   Name \" <a@example.org>\n",
       nullopt,
       nullopt,
       {{"to", "Spaced   Name", "a@example.org"}}},
  };
  for (const Case& c : cases) {
    const MailMessage m = read(message(c.headers));
    EXPECT_EQ(m.from_name, c.from_name) << c.headers;
    EXPECT_EQ(m.from_email, c.from_email) << c.headers;
    EXPECT_EQ(m.recipients, c.recipients) << c.headers;
  }
}

TEST(ReadMailTest, DateInTheMessagesOwnZone) {
  struct Case {
    std::string date;
    std::optional<std::string> want;
  };
  // Dates keep the message's own offset instead of being converted. Both +0000 and -0000 become Z,
  // and so does a date without any zone. The two-digit year 24 reads as 2024 and 99 as 1999.
  const Case cases[] = {
      {"Tue, 5 Mar 2024 14:07:09 +0100", "2024-03-05T14:07:09+01:00"},
      {"Tue, 5 Mar 2024 14:07:09 -0500", "2024-03-05T14:07:09-05:00"},
      {"Tue, 5 Mar 2024 14:07:09 +0000", "2024-03-05T14:07:09Z"},
      {"Tue, 5 Mar 2024 14:07:09 -0000", "2024-03-05T14:07:09Z"},
      {"Tue, 5 Mar 2024 14:07:09 +0530", "2024-03-05T14:07:09+05:30"},
      {"Tue, 5 Mar 2024 14:07:09 -0030", "2024-03-05T14:07:09-00:30"},
      {"Tue, 5 Mar 2024 14:07:09", "2024-03-05T14:07:09Z"},
      {"5 Mar 24 14:07:09 +0100", "2024-03-05T14:07:09+01:00"},
      {"5 Mar 99 14:07:09 +0100", "1999-03-05T14:07:09+01:00"},
      {"not a date at all", nullopt},
      {"", nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(message("Subject: x\nDate: " + c.date + "\n")).date, c.want) << c.date;
  }
  // With two Date headers, the later one is used even though it is not the earliest date.
  EXPECT_EQ(read(message("Date: Mon, 4 Mar 2024 08:00:00 +0000\n"
                         "Date: Tue, 5 Mar 2024 14:07:09 +0100\n"))
                .date,
            "2024-03-05T14:07:09+01:00");
}

TEST(ReadMailTest, SubjectDecodedAndTrimmed) {
  struct Case {
    std::string headers;
    std::optional<std::string> want;
  };
  // Encoded words are decoded from their own charset and can be mixed with plain text. The result
  // is trimmed, and a blank subject counts as no subject.
  const Case cases[] = {
      {"Subject: =?UTF-8?B?w4RuZGVydW5n?=\n", "Änderung"},
      {"Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= aus Bonn\n", "Grüße aus Bonn"},
      {"Subject:   padded  \n", "padded"},
      {"Subject: first\nSubject: second\n", "second"},
      {"Subject:    \n", nullopt},
      {"From: a@example.org\n", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read(message(c.headers)).subject, c.want) << c.headers;
}

TEST(ReadMailTest, BodiesByPartAndCharset) {
  struct Case {
    std::string name;
    std::string raw;
    std::optional<std::string> want;
  };
  // Shared multipart/mixed header whose parts are delimited by "--b".
  const std::string mixed = "Content-Type: multipart/mixed; boundary=b\n";
  // The body is trimmed and a blank body gives nullopt. A quoted-printable soft break "=\n" joins
  // lines. Without a charset, valid UTF-8 is kept as it is, and other bytes decode as the latin-1
  // case shows. Invalid bytes in a declared charset become U+FFFD, and an unknown charset is read
  // like an undeclared one. HTML becomes text with its blocks separated by blank lines.
  const Case cases[] = {
      {"plain", message("Subject: x\n", "  Hello.\n\n"), "Hello."},
      {"blank", message("Subject: x\n", " \n \t\n"), nullopt},
      {"no body", "Subject: x\n", nullopt},
      {"quoted-printable",
       message("Content-Transfer-Encoding: quoted-printable\n"
               "Content-Type: text/plain; charset=utf-8\n",
               "Gr=C3=BC=C3=9Fe=\n und mehr\n"),
       "Grüße und mehr"},
      {"latin-1 without charset", message("Subject: x\n", "K\xf6ln \x80\n"), "Köln €"},
      {"utf-8 without charset", message("Subject: x\n", "Köln €\n"), "Köln €"},
      {"declared charset", message("Content-Type: text/plain; charset=ISO-8859-15\n", "\xa4\n"),
       "€"},
      {"invalid bytes in a declared charset",
       message("Content-Type: text/plain; charset=utf-8\n",
               "a\xff"
               "b\n"),
       "a\uFFFDb"},
      {"unknown charset", message("Content-Type: text/plain; charset=x-unknown\n", "K\xf6ln\n"),
       "Köln"},
      {"html only",
       message("Content-Type: text/html\n",
               "<h1>Title</h1><p>Some <b>bold</b> text</p><ul><li>item</li></ul>"),
       "Title\n\nSome bold text\n\nitem"},
      {"alternative takes the plain part",
       message("Content-Type: multipart/alternative; boundary=b\n",
               "--b\nContent-Type: text/html\n\n<p>html</p>\n--b\n"
               "Content-Type: text/plain\n\nplain\n--b--\n"),
       "plain"},
      {"alternative without plain takes the html",
       message("Content-Type: multipart/alternative; boundary=b\n",
               "--b\nContent-Type: text/calendar\n\nBEGIN:VCALENDAR\n--b\n"
               "Content-Type: text/html\n\n<p>html</p>\n--b--\n"),
       "html"},
      {"alternative with the html inside a related part",
       message("Content-Type: multipart/alternative; boundary=b\n",
               "--b\nContent-Type: multipart/related; boundary=c\n\n--c\n"
               "Content-Type: text/html\n\n<p>related html</p>\n--c\n"
               "Content-Type: image/png\n\nPNG\n--c--\n--b--\n"),
       "related html"},
      {"mixed joins its text parts",
       message(mixed,
               "--b\nContent-Type: text/plain\n\none\n--b\nContent-Type: text/plain\n\n"
               "two\n--b\nContent-Type: text/html\n\n<p>three</p>\n--b--\n"),
       "one\n\ntwo\n\nthree"},
      {"attachments and attached messages skipped",
       message(mixed,
               "--b\nContent-Type: text/plain\n\nbody\n--b\nContent-Type: text/plain\n"
               "Content-Disposition: attachment; filename=a.txt\n\nattached\n--b\n"
               "Content-Type: message/rfc822\n\nSubject: inner\n\ninner text\n--b\n"
               "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n"
               "JVBERi0=\n--b--\n"),
       "body"},
      {"blank parts still join",
       message(mixed,
               "--b\nContent-Type: text/plain\n\n \n--b\nContent-Type: text/plain\n\n"
               "two\n--b--\n"),
       "two"},
  };
  // In multipart bodies, alternative prefers text/plain and otherwise takes html, even inside a
  // nested related part. Mixed joins its text parts with blank lines and leaves out blank parts.
  // Attachments, attached messages and non-text parts are skipped.
  for (const Case& c : cases) EXPECT_EQ(read(c.raw).body, c.want) << c.name;
}

class ImportMailTest : public ::testing::Test {
 protected:
  // Every test starts from a newly created dataset named "Mail" under home_, so row ids and meta
  // counts begin from zero.
  void SetUp() override {
    auto created = store::create_dataset(home_.path() / "data", "Mail");
    ASSERT_TRUE(created) << created.error().describe();
    dataset_ = *created;
  }

  // On success, an import returns the names of the tables it wrote, which the tests compare with
  // kBoth.
  Result<Names> import(const fs::path& file) { return testing::import_at(dataset_, file); }
  Result<Names> import_fixture(const std::string& name) { return import(kFixtures / name); }

  // Inputs go into files_, a folder separate from the dataset's home. A failed write only marks
  // the test failed; the path is still returned.
  fs::path write(const std::string& name, const std::string& content) {
    fs::path path = files_.path() / name;
    EXPECT_TRUE(platform::write_file(path, content));
    return path;
  }

  Texts original(const std::string& sql) {
    return testing::query_rows(dataset_ / "original.sqlite", sql);
  }

  // When meta cannot be loaded, the test fails and a default Meta comes back, so the later checks
  // still run.
  store::Meta meta() {
    auto m = store::load_meta(dataset_);
    EXPECT_TRUE(m) << m.error().describe();
    return m ? *m : store::Meta{};
  }

  // The table list that every successful mail import reports, in this order.
  const Names kBoth = {"mail", "mail_recipients"};
  // home_ holds the dataset and files_ holds the written inputs.
  TempFolder home_, files_;
  fs::path dataset_;
};

TEST_F(ImportMailTest, SingleMessageFieldsFromTheLastHeaders) {
  // The single message gets id 1. Its recipient rows point back to it through the message column,
  // in To, Cc, Bcc order.
  ASSERT_EQ(import_fixture("headers.eml"), kBoth);
  EXPECT_EQ(original("SELECT id, message_id, date, from_name, from_email, subject, body FROM mail"),
            Texts({"1|last-of-list@example.org|2024-03-05T14:07:09+01:00|Müller, Hans|"
                   "hans.mueller@example.org|Quartalsbericht über Änderungen und mehr|"
                   "Hallo Anna,\n\nanbei der Bericht."}));
  EXPECT_EQ(original("SELECT message, kind, name, email FROM mail_recipients ORDER BY rowid"),
            Texts({"1|to|Anna Berg|anna.berg@example.org", "1|to|NULL|carl@example.org",
                   "1|to|Jérôme|jerome@example.net", "1|cc|Dora  Eck|dora@example.com",
                   "1|bcc|NULL|hidden@example.com"}));
}

TEST_F(ImportMailTest, BodiesOfMultipartHtmlAndLatin1Messages) {
  // Each fixture adds one row, so the ids run from 1 to 4 in this order. undisclosed.eml has only
  // a sender, so its other columns are NULL and it has no recipient row.
  for (const char* name : {"alternative.eml", "html-only.eml", "latin1.eml", "undisclosed.eml"}) {
    ASSERT_EQ(import_fixture(name), kBoth) << name;
  }
  EXPECT_EQ(original("SELECT message_id, date, from_name, from_email, subject, body FROM mail"),
            Texts({"alternative@example.org|2024-03-06T09:00:00Z|Anna Berg|anna.berg@example.org|"
                   "Two bodies|Plain version of the text.\n\nPreis: 50 €",
                   "html@example.org|NULL|News|news@example.com|Newsletter|Grüße\n\nThis is "
                   "important news.\n\nFirst item\n\nSecond item\n\nCell one Cell two",
                   "latin1@example.org|NULL|José Pérez|jose@example.es|Grüße|Grüße aus Köln, 10 €.",
                   "NULL|NULL|NULL|sender@example.com|NULL|NULL"}));
  EXPECT_EQ(original("SELECT message, kind, name, email FROM mail_recipients ORDER BY rowid"),
            Texts({"1|to|NULL|hans.mueller@example.org", "2|to|NULL|anna.berg@example.org",
                   "3|to|NULL|anna.berg@example.org"}));
}

TEST_F(ImportMailTest, MailboxSkipsRepeatsAndUnreadableChunks) {
  ASSERT_EQ(import_fixture("mailbox.mbox"), kBoth);
  // quote() separates an empty-string id ('') from NULL in the output.
  EXPECT_EQ(original("SELECT id, quote(message_id), subject, body FROM mail"),
            Texts({"1|'one@example.org'|First|Hello Hans Mueller, this is the first message.",
                   "2|'two@example.org'|Second|From the start of this line.\n>From a quoted "
                   "line.\n> From stays as it is.\nFrom:not a separator\nLast line.",
                   // Empty ids are no ids: neither message is a repeat of the other.
                   "3|''|Empty id in angle brackets|Empty id.",
                   "4|''|Empty Message-ID header|Empty header."}));
  EXPECT_EQ(original("SELECT message, kind, name, email FROM mail_recipients ORDER BY rowid"),
            Texts({"1|to|Hans Mueller|hans.mueller@example.org", "1|to|NULL|dora@example.com",
                   "1|cc|Carl|carl@example.org", "2|to|Anna Berg|anna.berg@example.org"}));

  // Again: only the messages without an id are new.
  ASSERT_EQ(import_fixture("mailbox.mbox"), kBoth);
  EXPECT_EQ(original("SELECT id, quote(message_id) FROM mail WHERE id > 4"),
            Texts({"5|''", "6|''"}));
}

TEST_F(ImportMailTest, DatesOfAMailbox) {
  // The subjects number the messages of the mailbox; the rows show that each message keeps its own
  // offset or gets NULL.
  ASSERT_EQ(import_fixture("dates.mbox"), kBoth);
  EXPECT_EQ(original("SELECT subject, date FROM mail"),
            Texts({"date 1|2024-03-05T14:07:09+01:00", "date 2|2024-03-05T14:07:09-05:00",
                   "date 3|2024-03-05T14:07:09Z", "date 4|2024-03-05T14:07:09Z",
                   "date 5|2024-03-05T14:07:09Z", "date 6|NULL", "date 7|2024-03-05T14:07:09+05:30",
                   "date 8|1999-01-01T00:00:00Z"}));
}

TEST_F(ImportMailTest, DeclarationsOnceWhateverProtectedSays) {
  auto m = meta();
  // Clearing is_protected does not change what gets declared.
  m.is_protected = false;
  ASSERT_TRUE(store::save_meta(dataset_, m));
  ASSERT_EQ(import_fixture("headers.eml"), kBoth);
  ASSERT_EQ(import_fixture("mailbox.mbox"), kBoth);
  m = meta();
  const std::vector<store::Column> want = {{"mail", "from_name"},
                                           {"mail", "from_email"},
                                           {"mail_recipients", "name"},
                                           {"mail_recipients", "email"}};
  // Two imports still leave each identifier column listed once.
  EXPECT_EQ(m.known_identifiers, want);
  EXPECT_EQ(m.identifiers, want);
  EXPECT_EQ(m.links, std::vector<store::Link>({{"mail", "id", "mail_recipients", "message"}}));
  // One source is recorded for each imported file.
  EXPECT_EQ(m.sources.size(), 2u);
  ASSERT_EQ(m.tables.size(), 2u);
  EXPECT_EQ(m.tables[0].name, "mail");
  // The counts add up across both imports: mail has 1 row from headers.eml plus 4 from the
  // mailbox, and mail_recipients has 5 plus 4.
  EXPECT_EQ(m.tables[0].rows, 5u);
  EXPECT_EQ(m.tables[1].name, "mail_recipients");
  EXPECT_EQ(m.tables[1].rows, 9u);
}

TEST_F(ImportMailTest, NothingReadable) {
  // A message that does not parse, with mail empty: the tables stay, meta.json
  // is left alone.
  const fs::path empty = write("empty.eml", "");
  auto r = import(empty);
  // With mail still empty, an unreadable message fails and names the file path in its message.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), empty.string() + ": no mail messages could be read");
  EXPECT_EQ(original("SELECT name FROM sqlite_master ORDER BY name"),
            Texts({"mail", "mail_recipients"}));
  EXPECT_TRUE(meta().sources.empty());
  EXPECT_TRUE(meta().known_identifiers.empty());

  // A mailbox whose only chunk is no message fails alike.
  EXPECT_FALSE(import(write("junk.mbox", "From x\nno header here\n")));
  // A mailbox without any separator holds no message: that is no failure.
  for (const char* content : {"", "just text\n"}) {
    ASSERT_EQ(import(write("plain.mbox", content)), kBoth) << content;
  }
  // The accepted mailboxes without separators still declared the four identifier columns.
  EXPECT_EQ(meta().known_identifiers.size(), 4u);

  // With rows already stored, an unreadable message is no failure.
  ASSERT_EQ(import_fixture("latin1.eml"), kBoth);
  // Once mail has a row, the same empty file imports without error and adds nothing, so the count
  // stays at 1.
  EXPECT_EQ(import(empty), kBoth);
  EXPECT_EQ(original("SELECT COUNT(*) FROM mail"), Texts({"1"}));
}

TEST_F(ImportMailTest, FileErrors) {
  const fs::path missing = files_.path() / "missing.mbox";
  // A missing file fails with one error entry for either extension.
  for (const char* name : {"missing.mbox", "missing.eml"}) {
    auto r = import(files_.path() / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              Texts({(files_.path() / name).string() + ": No such file or directory"}))
        << name;
  }
  // A folder opens but cannot be read.
  const fs::path folder = files_.path() / "folder.mbox";
  fs::create_directory(folder);
  auto r = import(folder);
  ASSERT_FALSE(r);
  // A folder opens but fails on reading, so the error chain has two entries: the step, then the
  // system message.
  EXPECT_EQ(r.error().chain(), Texts({"reading " + folder.string(), "Is a directory"}));
  // original.sqlite is not created when the input cannot be read.
  EXPECT_FALSE(fs::exists(dataset_ / "original.sqlite"));
}

}  // namespace
}  // namespace kivo::import
