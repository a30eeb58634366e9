/*
 * Tests the import entry points: kind_by_extension picks a reader from the lower-cased extension,
 * looks_delimited decides whether a .txt file is a table, and import_at and import_files read
 * files into a dataset's original.sqlite and update its meta. Each test gets a fresh dataset
 * "Sales" in one temporary folder and writes its input files into another. Most tests check the
 * table names returned, the rows stored and the meta. Failures must leave meta.json, and often
 * original.sqlite, as they were.
 */
#include "import/import_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/sqlite.hpp"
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
using testing::TempFolder;

// Suffix of the error for a file whose kind cannot be told; it follows the path.
const char kUnsupported[] =
    ": only CSV, Excel, SQLite, mail (.eml, .mbox) and documents (PDF, Word, PowerPoint, HTML, "
    "text) can be imported";

// Only .txt is MaybeDelimited; .md and the other document extensions are Document. ".doc", ".ppt",
// ".json", a bare "csv" and a last component of ".." are Unknown.
TEST(FileKindTest, ByLowerCasedExtension) {
  struct Case {
    std::string name;
    FileKind want;
  };
  const Case cases[] = {
      {"Report.CSV", FileKind::Delimited}, {"archive.tar.csv", FileKind::Delimited},
      {"x.tsv", FileKind::Delimited},      {"x.TXT", FileKind::MaybeDelimited},
      {"x.md", FileKind::Document},        {"x.pdf", FileKind::Document},
      {"x.htm", FileKind::Document},       {"x.html", FileKind::Document},
      {"x.docx", FileKind::Document},      {"x.Pptx", FileKind::Document},
      {"x.xls", FileKind::Workbook},       {"x.xlsx", FileKind::Workbook},
      {"x.xlsm", FileKind::Workbook},      {"x.ods", FileKind::Workbook},
      {"x.xlsb", FileKind::Workbook},      {"x.XLAM", FileKind::Workbook},
      {"x.xla", FileKind::Workbook},       {"x.eml", FileKind::Mail},
      {"x.mbox", FileKind::Mailbox},       {"x.mbx", FileKind::Mailbox},
      {"x.db", FileKind::Sqlite},          {"x.sqlite", FileKind::Sqlite},
      {"x.SQLite3", FileKind::Sqlite},     {".csv", FileKind::Unknown},
      {"notes", FileKind::Unknown},        {"x.", FileKind::Unknown},
      {"x.doc", FileKind::Unknown},        {"x.ppt", FileKind::Unknown},
      {"x.json", FileKind::Unknown},       {"csv", FileKind::Unknown},
      {"dir.csv/..", FileKind::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(kind_by_extension(c.name), c.want) << c.name;
}

class ImportFileTest : public ::testing::Test {
 protected:
  // The ASSERT stops the test if the dataset cannot be created; dataset_ then holds the dataset's
  // folder.
  void SetUp() override {
    auto created = store::create_dataset(home_.path() / "data", "Sales");
    ASSERT_TRUE(created) << created.error().describe();
    dataset_ = *created;
  }

  // The path is returned even if the write failed; the EXPECT records that failure.
  fs::path write(const std::string& name, const std::string& content) {
    fs::path path = files_.path() / name;
    EXPECT_TRUE(platform::write_file(path, content));
    return path;
  }

  // Returns an empty Meta when loading fails, so the comparisons that follow fail rather than read
  // an empty optional.
  store::Meta meta() {
    auto m = store::load_meta(dataset_);
    EXPECT_TRUE(m) << m.error().describe();
    return m ? *m : store::Meta{};
  }

  // The rows of a query on original.sqlite, cells as text joined by "|".
  std::vector<std::string> query(const fs::path& db_path, const std::string& sql) {
    return testing::query_rows(db_path, sql);
  }
  std::vector<std::string> original(const std::string& sql) {
    return query(dataset_ / "original.sqlite", sql);
  }

  // Imports one file into this test's dataset through the shared test step.
  Result<Names> import(const fs::path& file) { return testing::import_at(dataset_, file); }

  TempFolder home_;
  TempFolder files_;
  fs::path dataset_;
};

// Files without a known extension are refused unless their content starts with "From ". "four"
// holds only "From", without the space, and "x.doc" the same, so both are refused. See
// MailKindsGoToTheMailImport.
TEST_F(ImportFileTest, UnsupportedFilesLeaveEverythingAsItWas) {
  const std::string before = platform::read_file(dataset_ / "meta.json").value();
  struct Case {
    std::string name, content;
  };
  const Case cases[] = {
      {".csv", "a,b\n1,2\n"},   {"notes", "from me\n"},  {"four", "From"},
      {"x.", "a,b\n1,2\n"},     {"x.ppt", "PK\x03\x04"}, {"x.doc", "From"},
      {"x.json", "{\"a\": 1}"},
  };
  for (const Case& c : cases) {
    fs::path path = write(c.name, c.content);
    auto tables = import(path);
    ASSERT_FALSE(tables) << c.name;
    EXPECT_EQ(tables.error().joined(), path.string() + kUnsupported);
  }
  // A missing file with no extension gets the unsupported error too, not a read error.
  auto missing = import(files_.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().joined(), (files_.path() / "missing").string() + kUnsupported);
  // A refused file must not touch meta.json, and must not even create original.sqlite.
  EXPECT_EQ(platform::read_file(dataset_ / "meta.json").value(), before);
  EXPECT_FALSE(fs::exists(dataset_ / "original.sqlite"));
}

// A FIFO would hold the import until written to, /dev/zero would never end:
// both are refused before they are opened, links followed.
TEST_F(ImportFileTest, OnlyRegularFilesAreRead) {
  const std::string before = platform::read_file(dataset_ / "meta.json").value();
  const fs::path fifo_csv = files_.path() / "x.csv";
  const fs::path fifo = files_.path() / "x";
  const fs::path zero = files_.path() / "zero.csv";
  const fs::path zero_db = files_.path() / "zero.db";
  ASSERT_EQ(::mkfifo(fifo_csv.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  fs::create_symlink("/dev/zero", zero_db);
  for (const fs::path& path : {fifo_csv, fifo, zero, zero_db}) {
    auto tables = import(path);
    ASSERT_FALSE(tables) << path;
    EXPECT_EQ(tables.error().joined(), path.string() + ": not a regular file");
  }
  EXPECT_EQ(platform::read_file(dataset_ / "meta.json").value(), before);
  EXPECT_FALSE(fs::exists(dataset_ / "original.sqlite"));
}

// "box" and "x.ppt" are sent to the mail import by their "From " start, yet hold no message, so
// they fail. A .MBOX file is a mailbox by its extension and succeeds even when empty.
TEST_F(ImportFileTest, MailKindsGoToTheMailImport) {
  struct Case {
    std::string name, content;
    bool stored;  // else nothing could be read, with the mail table empty
  };
  const Case cases[] = {
      {"box", "From a@b Mon Jan  1 00:00:00 2024\n", false},
      {"x.ppt", "From ", false},
      {"x.eml", "Subject: x\n", true},
      {"x.MBOX", "", true},
  };
  for (const Case& c : cases) {
    fs::path path = write(c.name, c.content);
    auto tables = import(path);
    if (c.stored) {
      EXPECT_EQ(tables, Names({"mail", "mail_recipients"})) << c.name;
    } else {
      ASSERT_FALSE(tables) << c.name;
      EXPECT_EQ(tables.error().joined(), path.string() + ": no mail messages could be read");
    }
  }
}

// Rules shown by the cases. At least two non-blank lines must hold the same count of one
// delimiter, and blank lines are skipped. Only the first five lines are read, so a mismatch on the
// sixth is not seen. A lone CR does not end a line. UTF-16 content is never delimited, and a
// missing file gives false rather than an error.
TEST_F(ImportFileTest, LooksDelimited) {
  struct Case {
    std::string content;
    bool want;
  };
  const char utf16[] =
      "\xff\xfe"
      "a\0;\0b\0\n\0"
      "1\0;\0"
      "2\0\n\0";
  // sizeof utf16 - 1 drops the literal's closing NUL but keeps the NULs inside it.
  const Case cases[] = {
      {"a;b\n1;2\n", true},
      {"a;b\n1;2;3\n", false},
      {"x,y;z\n1,2;3\n", true},
      {"a\tb\r\n1\t2\r\n", true},
      {"a;b\n", false},
      {"a;b\n \n\t\n1;2", true},
      {"a;b\n1;2\n3;4\n5;6\n7;8\n9;10;11\n", true},  // the sixth line is not read
      {"a;b\n1;2\n3;4\n5;6\n7;8;9\n", false},
      {"plain words\nand more words\n", false},
      {"a;b\r1;2\r", false},  // one line
      {std::string(utf16, sizeof utf16 - 1), false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_delimited(write("t.txt", c.content)), c.want) << c.content;
  }
  EXPECT_FALSE(looks_delimited(files_.path() / "missing.txt"));
}

// Report.CSV loses its BOM and uses ";", so "name,city" stays one column, and the short row "2;Bo"
// is still stored. archive.tar.csv ends lines with CR only. TableInfo holds name, row count and
// columns. ready goes back to false after an import.
TEST_F(ImportFileTest, DelimitedFilesBecomeTablesListedInMeta) {
  fs::path report = write("Report.CSV", "\xef\xbb\xbfid;name,city\n1;Ann,Oslo\n2;Bo\n");
  fs::path archive = write("archive.tar.csv", "a\r1\r2\r");
  fs::path txt = write("t.txt", "x,y;z\n1,2;3\n");

  EXPECT_EQ(import(report).value(), Names{"Report"});
  EXPECT_EQ(import(archive).value(), Names{"archive.tar"});
  EXPECT_EQ(import(txt).value(), Names{"t"});

  EXPECT_EQ(original("SELECT * FROM Report"), (std::vector<std::string>{"1|Ann,Oslo", "2|Bo"}));
  EXPECT_EQ(original("SELECT a FROM \"archive.tar\""), (std::vector<std::string>{"1", "2"}));
  // The txt file is read with ';', its own choice.
  EXPECT_EQ(original("SELECT * FROM t"), std::vector<std::string>{"1,2|3"});

  store::Meta m = meta();
  EXPECT_EQ(m.sources, (std::vector<std::string>{report.string(), archive.string(), txt.string()}));
  EXPECT_EQ(m.tables, (std::vector<store::TableInfo>{{"Report", 2, {"id", "name,city"}},
                                                     {"archive.tar", 2, {"a"}},
                                                     {"t", 1, {"x,y", "z"}}}));
  EXPECT_FALSE(m.ready);
}

// import returns tables in sheet order ("Jan", "Feb"), while meta.tables is sorted by name as
// bytes, with uppercase first: "Feb", "Jan", "customers".
TEST_F(ImportFileTest, SpreadsheetsBecomeOneTablePerSheet) {
  const fs::path fixtures = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/spreadsheets";
  EXPECT_EQ(import(fixtures / "two_sheets.xlsx").value(), (Names{"Jan", "Feb"}));
  EXPECT_EQ(import(fixtures / "customers.ods").value(), Names{"customers"});
  EXPECT_EQ(original("SELECT * FROM Feb"), std::vector<std::string>{"1|12"});

  store::Meta m = meta();
  EXPECT_EQ(m.tables, (std::vector<store::TableInfo>{{"Feb", 1, {"day", "amount"}},
                                                     {"Jan", 2, {"day", "amount"}},
                                                     {"customers", 8, {"name", "email", "city"}}}));

  // A workbook that does not open leaves meta.json as it was.
  fs::path empty = write("x.xlsx", "");
  auto tables = import(empty);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().message(), "opening " + empty.string());
  EXPECT_EQ(meta().sources.size(), 2u);
}

// The files are imported in one go and the table list is made once, at the
// end; a file that fails leaves meta.json as the files before it left the
// dataset, without the tables the failing file wrote before it failed.
TEST_F(ImportFileTest, ASecondFileThatFailsLeavesMetaJsonAsTheFirstLeftIt) {
  const fs::path csv = write("people.csv", "name\nAnn\n");
  const fs::path workbook =
      fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/spreadsheets/second_fails.xlsx";
  auto dataset = store::Dataset::open(dataset_);
  ASSERT_TRUE(dataset) << dataset.error().describe();
  // One call imports both files; the workbook's sheet Bad fails after the csv has been read.
  auto written = import_files(*dataset, {csv, workbook}, std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), workbook.string() + ": sheet Bad");

  // The workbook's table "Good" stays in original.sqlite; only meta leaves it out.
  EXPECT_EQ(original("SELECT name FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{"Good", "people"}));
  store::Meta m = meta();
  EXPECT_EQ(m.sources, std::vector<std::string>{csv.string()});
  EXPECT_EQ(m.tables, (std::vector<store::TableInfo>{{"people", 1, {"name"}}}));

  // Both files imported: both listed, the table list made once.
  auto again = store::Dataset::open(dataset_);
  ASSERT_TRUE(again);
  const fs::path more = write("more.csv", "id\n1\n2\n");
  auto both = import_files(*again, {csv, more}, std::nullopt);
  ASSERT_TRUE(both) << both.error().describe();
  // One name list per file: "people" is taken, so the csv gets "people_2".
  EXPECT_EQ(*both, (std::vector<Names>{{"people_2"}, {"more"}}));
  EXPECT_EQ(again->meta().sources,
            (std::vector<std::string>{csv.string(), csv.string(), more.string()}));
  // The table list is rebuilt from the database, so "Good", left by the failed call, now appears,
  // with the entries in byte order.
  EXPECT_EQ(again->meta().tables, (std::vector<store::TableInfo>{{"Good", 1, {"a"}},
                                                                 {"more", 2, {"id"}},
                                                                 {"people", 1, {"name"}},
                                                                 {"people_2", 1, {"name"}}}));
  // Nothing is saved until the caller saves.
  EXPECT_EQ(meta().sources, std::vector<std::string>{csv.string()});
}

// Free names are found without regard to case: "People" collides with "people" and "people_2", so
// it gets "_3" and keeps its own capitals.
TEST_F(ImportFileTest, SameNameTwiceGetsAFreeName) {
  fs::path lower = write("people.csv", "a\n1\n");
  fs::path upper = write("People.csv", "a\n2\n");
  EXPECT_EQ(import(lower).value(), Names{"people"});
  EXPECT_EQ(import(lower).value(), Names{"people_2"});
  EXPECT_EQ(import(upper).value(), Names{"People_3"});
  EXPECT_EQ(meta().sources,
            (std::vector<std::string>{lower.string(), lower.string(), upper.string()}));
}

// The engine's error, after the file's name: every import error names its
// file.
TEST_F(ImportFileTest, EmptyCsvIsTheEngineErrorAndChangesNothing) {
  const std::string before = platform::read_file(dataset_ / "meta.json").value();
  const fs::path empty = write("empty.csv", "");
  auto tables = import(empty);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().joined(), empty.string() + ": near \")\": syntax error");
  EXPECT_EQ(platform::read_file(dataset_ / "meta.json").value(), before);
  EXPECT_EQ(original("SELECT name FROM sqlite_master"), std::vector<std::string>{});
}

TEST_F(ImportFileTest, NulInACsvHeaderNamesTheFileAndChangesNothing) {
  const std::string before = platform::read_file(dataset_ / "meta.json").value();
  // The length 17 keeps the embedded NUL: `id,"na\0me"` and its newline make 11 bytes, and "1,Ann"
  // with its newline makes 6. Without the length, the string would end at the NUL.
  const fs::path path = write("nul.csv", std::string("id,\"na\0me\"\n1,Ann\n", 17));
  auto tables = import(path);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().joined(),
            path.string() + ": column 2 of the header holds a NUL character");
  EXPECT_EQ(platform::read_file(dataset_ / "meta.json").value(), before);
}

// A CSV read failure is wrapped as "reading <path>: <system message>".
TEST_F(ImportFileTest, UnreadableCsvNamesTheFile) {
  auto tables = import(files_.path() / "missing.csv");
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().joined(),
            "reading " + (files_.path() / "missing.csv").string() + ": No such file or directory");
}

// Writes a SQLite file at `path` with the statements given.
void make_database(const fs::path& path, const std::string& sql) {
  auto db = sql::Database::open(path, sql::kReadWrite | sql::kCreate);
  ASSERT_TRUE(db) << db.error().describe();
  ASSERT_TRUE(db->exec(sql)) << db->message();
}

// "people" is already taken by the csv imported first, so the copied table becomes "people_2". The
// sequence table that AUTOINCREMENT creates and the index are not copied. The source file's bytes
// are unchanged afterwards. The empty table is still listed with 0 rows, and the database is
// appended to sources.
TEST_F(ImportFileTest, SqliteFilesAreCopiedUnderFreeNames) {
  fs::path source = files_.path() / "shop.db";
  make_database(source,
                "CREATE TABLE people (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);"
                "INSERT INTO people (name) VALUES ('Ann'), ('Bo');"
                "CREATE TABLE SQLiteData (k, v); INSERT INTO SQLiteData VALUES (1, x'00ff');"
                "CREATE TABLE \"odd \"\"name\" (a); CREATE INDEX people_name ON people (name);");
  const std::string source_bytes = platform::read_file(source).value();
  ASSERT_TRUE(import(write("people.csv", "a\n1\n")));

  auto tables = import(source);
  ASSERT_TRUE(tables) << tables.error().describe();
  // Sorted before comparing, so the test does not depend on the order the names are returned.
  std::vector<std::string> sorted = *tables;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Names{"SQLiteData", "odd \"name", "people_2"}));

  EXPECT_EQ(original("SELECT id, name FROM people_2 ORDER BY id"),
            (std::vector<std::string>{"1|Ann", "2|Bo"}));
  EXPECT_EQ(original("SELECT k, hex(v) FROM SQLiteData"), std::vector<std::string>{"1|00FF"});
  // Neither the engine's own table nor the index comes along.
  EXPECT_EQ(original("SELECT type || ':' || name FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{"table:SQLiteData", "table:odd \"name", "table:people",
                                      "table:people_2"}));
  EXPECT_EQ(platform::read_file(source).value(), source_bytes);

  store::Meta m = meta();
  EXPECT_EQ(m.tables, (std::vector<store::TableInfo>{{"SQLiteData", 1, {"k", "v"}},
                                                     {"odd \"name", 0, {"a"}},
                                                     {"people", 1, {"a"}},
                                                     {"people_2", 2, {"id", "name"}}}));
  EXPECT_EQ(m.sources.back(), source.string());
}

TEST_F(ImportFileTest, SqliteTextThatIsNotUtf8NamesItsPlace) {
  fs::path source = files_.path() / "shop.db";
  // photos is copied before notes fails, and its blob bytes are not checked as UTF-8. The bad text
  // is reported with table, column and 1-based row.
  make_database(source,
                "CREATE TABLE photos (id INTEGER, photo BLOB);"
                "INSERT INTO photos VALUES (1, x'474946fffe0080');"
                "CREATE TABLE notes (id INTEGER, note TEXT);"
                "INSERT INTO notes VALUES (1, 'fine'), (2, CAST(x'41ff42' AS TEXT));");
  auto tables = import(source);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().joined(),
            source.string() + ": table notes, column note, row 2: text is not valid UTF-8");
  // The blob came along as it was; the table that cannot be read did not.
  EXPECT_EQ(original("SELECT name FROM sqlite_master"), std::vector<std::string>{"photos"});
  EXPECT_EQ(original("SELECT hex(photo) FROM photos"), std::vector<std::string>{"474946FFFE0080"});
}

// A value longer than the server reads back is refused where its place can
// still be named, a blob as much as a text.
TEST_F(ImportFileTest, SqliteValuesTheServerCannotReadNameTheirPlace) {
  fs::path source = files_.path() / "large.db";
  make_database(source,
                "CREATE TABLE files (id INTEGER, content BLOB);"
                "INSERT INTO files VALUES (1, x'00'), (2, zeroblob(268435457));");
  auto tables = import(source);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().joined(),
            source.string() +
                ": table files, column content, row 2: a value may hold at most 268435456 bytes");
  EXPECT_EQ(original("SELECT name FROM sqlite_master"), std::vector<std::string>{});
}

// A column generated VIRTUAL would run the file's own expression on every
// read (here one that would write gigabytes): such a file is refused before
// any table is copied. A STORED one is copied as stored.
TEST_F(ImportFileTest, SqliteColumnsComputedOnReadAreRefused) {
  const std::string before = platform::read_file(dataset_ / "meta.json").value();
  fs::path source = files_.path() / "computed.db";
  make_database(source,
                "CREATE TABLE a (name TEXT); INSERT INTO a VALUES ('Ann');"
                "CREATE TABLE g (name TEXT, email TEXT, b AS (zeroblob(900000000)) VIRTUAL);"
                "INSERT INTO g (name, email) VALUES ('Ann', 'a@x.se'), ('Bo', 'b@x.se');");
  auto tables = import(source);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().joined(),
            source.string() +
                ": table \"g\" has columns computed as they are read (generated VIRTUAL), which "
                "cannot be imported; declared STORED, their values would be copied");
  EXPECT_EQ(platform::read_file(dataset_ / "meta.json").value(), before);
  EXPECT_EQ(original("SELECT name FROM sqlite_master"), std::vector<std::string>{});

  fs::path stored = files_.path() / "stored.db";
  make_database(stored,
                "CREATE TABLE s (name TEXT, n AS (length(name)) STORED);"
                "INSERT INTO s (name) VALUES ('Ann'), ('Berit');");
  tables = import(stored);
  ASSERT_TRUE(tables) << tables.error().describe();
  EXPECT_EQ(original("SELECT name, n FROM s ORDER BY n"),
            (std::vector<std::string>{"Ann|3", "Berit|5"}));
}

// The file is opened by its plain name, so URI-like characters in folder and file names must not
// be interpreted.
TEST_F(ImportFileTest, SqlitePathsAreNamesNotUris) {
  // '%', '?' and '#' are part of the file's name, and a file: prefix is a
  // folder's name like any other.
  fs::path folder = files_.path() / "file:x?mode=rwc#a%41";
  fs::create_directories(folder);
  fs::path source = folder / "we?ird#%41.sqlite";
  make_database(source, "CREATE TABLE t (a); INSERT INTO t VALUES (1);");
  auto tables = import(source);
  ASSERT_TRUE(tables) << tables.error().describe();
  EXPECT_EQ(*tables, Names{"t"});

  // Relative to the current folder, as the command line gives it.
  fs::path old = fs::current_path();
  // The working folder is restored before the ASSERT, so a failure cannot leave later tests in the
  // wrong folder; "t" is taken, so the table becomes "t_2".
  fs::current_path(folder);
  auto relative = import("we?ird#%41.sqlite");
  fs::current_path(old);
  ASSERT_TRUE(relative) << relative.error().describe();
  EXPECT_EQ(*relative, Names{"t_2"});
}

// The import runs while the writing connection is still open, with its rows in the -wal file; the
// scope closes it before the final check.
TEST_F(ImportFileTest, SqliteInWalModeIsRead) {
  fs::path source = files_.path() / "wal.sqlite3";
  {
    auto db = sql::Database::open(source, sql::kReadWrite | sql::kCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE w (a); INSERT INTO w VALUES (7);"));
    // The rows are still in the -wal file while this connection is open.
    auto tables = import(source);
    ASSERT_TRUE(tables) << tables.error().describe();
    EXPECT_EQ(*tables, Names{"w"});
  }
  EXPECT_EQ(original("SELECT a FROM w"), std::vector<std::string>{"7"});
}

// Opening a missing database must not create it. A folder gives the system's error, and a text
// file gives the engine's error; all of them leave meta.json unchanged.
TEST_F(ImportFileTest, SqliteFileMissingOrNotADatabase) {
  const std::string before = platform::read_file(dataset_ / "meta.json").value();
  fs::path missing = files_.path() / "missing.db";
  auto tables = import(missing);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().joined(), missing.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(missing));

  fs::path folder = files_.path() / "folder.db";
  fs::create_directories(folder);
  tables = import(folder);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().joined(), folder.string() + ": Is a directory");

  fs::path text = write("text.db", "this is not a database, only some text of a fair length....");
  tables = import(text);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().joined(), text.string() + ": file is not a database");
  EXPECT_EQ(platform::read_file(dataset_ / "meta.json").value(), before);
}

// All documents go into one "documents" table. Importing the same file again stores no new row but
// still lists it in sources. The stored text is normalized, and the file column holds only the
// last component. In a protected dataset, file is both an identifier and a known identifier, and
// text is a document column.
TEST_F(ImportFileTest, DocumentsAreStoredOnceAndDeclared) {
  const std::string text = "Meeting notes\n\n\nAnn Berg met   Bo Lund on Monday.\n";
  fs::path md = write("notes.md", text);
  fs::path txt = write("letter.txt", "Dear Ann, thank you for the letter; see you soon.\n");
  EXPECT_EQ(import(md).value(), Names{"documents"});
  EXPECT_EQ(import(md).value(), Names{"documents"});
  EXPECT_EQ(import(txt).value(), Names{"documents"});
  EXPECT_EQ(original("SELECT id, file, kind, pages, text FROM documents ORDER BY id"),
            (std::vector<std::string>{
                "1|notes.md|text|1|Meeting notes\n\nAnn Berg met Bo Lund on Monday.",
                "2|letter.txt|text|1|Dear Ann, thank you for the letter; see you soon."}));
  store::Meta m = meta();
  EXPECT_EQ(m.sources, (std::vector<std::string>{md.string(), md.string(), txt.string()}));
  const std::vector<store::Column> file{{"documents", "file"}};
  EXPECT_EQ(m.identifiers, file);
  EXPECT_EQ(m.known_identifiers, file);
  EXPECT_EQ(m.document_columns, (std::vector<store::Column>{{"documents", "text"}}));
  EXPECT_EQ(
      m.tables,
      (std::vector<store::TableInfo>{{"documents", 2, {"id", "file", "kind", "pages", "text"}}}));

  // The same name with another text is another document.
  ASSERT_TRUE(platform::write_file(md, "Other notes with enough letters to count.\n"));
  EXPECT_EQ(import(md).value(), Names{"documents"});
  EXPECT_EQ(original("SELECT COUNT(*) FROM documents"), std::vector<std::string>{"3"});
}

// With is_protected false, the file column becomes only a known identifier.
TEST_F(ImportFileTest, DocumentInAnUnprotectedDatasetIsOnlyAKnownIdentifier) {
  store::Meta m = meta();
  m.is_protected = false;
  ASSERT_TRUE(store::save_meta(dataset_, m));
  ASSERT_TRUE(import(write("a.md", "Enough letters in this little document.")));
  m = meta();
  EXPECT_EQ(m.identifiers, std::vector<store::Column>{});
  EXPECT_EQ(m.known_identifiers, (std::vector<store::Column>{{"documents", "file"}}));
}

TEST_F(ImportFileTest, DocumentWithoutTextChangesNoMeta) {
  const std::string before = platform::read_file(dataset_ / "meta.json").value();
  // The text holds 10 + 9 = 19 letters, one short of the twenty needed.
  fs::path path = write("scan.md", "12 34 -- abcdefghij klmnopqrs!");
  auto tables = import(path);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().joined(),
            path.string() +
                ": no text found \xe2\x80\x94 a scanned document needs text recognition, which is "
                "not supported yet");
  EXPECT_EQ(platform::read_file(dataset_ / "meta.json").value(), before);
}

// Any later import prunes entries that name a missing table or column, and the match respects
// case: "Email" and "ID" are dropped. A document column goes when no documents table exists.
// text_columns is kept as it was, even naming a missing table. Links are dropped when either end
// is missing, and ready resets to false.
TEST_F(ImportFileTest, RefreshPrunesWhatNamesMissingTablesOrColumns) {
  ASSERT_TRUE(import(write("orders.csv", "id,email\n1,a@b.c\n")));
  store::Meta m = meta();
  m.identifiers = {{"gone", "x"}, {"orders", "email"}, {"orders", "Email"}};
  m.known_identifiers = {{"orders", "nope"}, {"orders", "id"}};
  m.document_columns = {{"documents", "text"}};
  m.text_columns = {{"gone", "note"}};
  m.links = {{"orders", "id", "gone", "order_id"},
             {"orders", "id", "orders", "email"},
             {"orders", "ID", "orders", "email"}};
  m.ready = true;
  ASSERT_TRUE(store::save_meta(dataset_, m));

  ASSERT_TRUE(import(write("more.csv", "a\n1\n")));
  m = meta();
  EXPECT_EQ(m.identifiers, (std::vector<store::Column>{{"orders", "email"}}));
  EXPECT_EQ(m.known_identifiers, (std::vector<store::Column>{{"orders", "id"}}));
  EXPECT_EQ(m.document_columns, std::vector<store::Column>{});
  EXPECT_EQ(m.text_columns, (std::vector<store::Column>{{"gone", "note"}}));
  EXPECT_EQ(m.links, (std::vector<store::Link>{{"orders", "id", "orders", "email"}}));
  EXPECT_FALSE(m.ready);
}

}  // namespace
}  // namespace kivo::import
