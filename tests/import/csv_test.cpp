#include "import/csv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "platform/files.hpp"
#include "store/dataset.hpp"
#include "support/scratch.hpp"

namespace kivo::import {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Header first, then the rows, as plain vectors.
Records all_records(const CsvRecords& r) {
  Records out;
  out.push_back(r.header);
  for (size_t row = 0; row < r.rows.size(); ++row) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < r.rows.cells(row); ++i) cells.emplace_back(r.rows.cell(row, i));
    out.push_back(std::move(cells));
  }
  return out;
}

TEST(CsvTest, FirstLine) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"a,b\nc", "a,b"},
      {"a,b\r\nc", "a,b"},
      {"a,b\r\r\nc", "a,b\r"},
      {"a;b\rc,d,e", "a;b\rc,d,e"},  // CR-only ends: the whole text
      {"", ""},
      {"\nx,y", ""},
      {"abc", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_line(c.text), c.want) << c.text;
}

TEST(CsvTest, DelimiterFromTheFirstLine) {
  struct Case {
    std::string line;
    char want;
  };
  const Case cases[] = {
      {"a,b,c", ','},        {"a;b;c", ';'},       {"a,b;c", ';'},      {"a\tb", '\t'},
      {"a,b\tc", '\t'},      {"a,b,c\td", ','},    {"abc", '\t'},       {"", '\t'},
      {"id;name,city", ';'}, {"\"a;b\",c,d", ','}, {"a;b\rc,d,e", ','},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_delimiter(c.line), c.want) << c.line;
}

TEST(CsvTest, Records) {
  struct Case {
    std::string text;
    char delimiter;
    Records want;
  };
  const Case cases[] = {
      {"a,b\n1,2\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"a,b\r\n1,2\r3,4", ',', {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      // Lines that hold nothing are skipped, wherever they are.
      {"\n\r\n\ra,b\n\n\n1,2\r\n\r\n", ',', {{"a", "b"}, {"1", "2"}}},
      // A blank line is not empty: it is one field.
      {"a\n \n", ',', {{"a"}, {" "}}},
      // Ragged records; nothing trimmed.
      {"a,b,c\n1\n1,2,3,4\n x , y",
       ',',
       {{"a", "b", "c"}, {"1"}, {"1", "2", "3", "4"}, {" x ", " y"}}},
      // Empty fields, a delimiter at the end of a record and of the text.
      {"a,,\n,\n1,", ',', {{"a", "", ""}, {"", ""}, {"1", ""}}},
      // Quoting: delimiters, line ends and doubled quotes inside.
      {"\"a,b\",\"c\nd\",\"e\"\"f\"\n\"\",x", ',', {{"a,b", "c\nd", "e\"f"}, {"", "x"}}},
      {"\"x\r\ny\";z", ';', {{"x\r\ny", "z"}}},
      // A quote inside an unquoted field is text; after a closing quote the
      // rest of the field is taken as it stands.
      {"a\"b,\"c\"d,\"e\"\"\"\n", ',', {{"a\"b", "cd", "e\""}}},
      // A quoted field never closed runs to the end.
      {"a,\"b\nc", ',', {{"a", "b\nc"}}},
      {"a\tb,c\n1\t2,3", '\t', {{"a", "b,c"}, {"1", "2,3"}}},
      // Only a header.
      {"a;b", ';', {{"a", "b"}}},
      {"", ',', {{}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(all_records(read_csv(c.text, c.delimiter)), c.want) << c.text;
  }
}

// The reader's rules one character at a time, with no buffer tricks.
Records plain_records(std::string_view text, char delimiter) {
  enum class State { StartRecord, StartField, Unquoted, Quoted, AfterQuote };
  Records records;
  std::vector<std::string> fields;
  std::string field;
  State state = State::StartRecord;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (state == State::StartRecord) {
      if (c == '\n' || c == '\r') continue;
      state = State::StartField;
    }
    if (state == State::StartField) {
      if (c == '"') {
        state = State::Quoted;
        continue;
      }
      state = State::Unquoted;
    }
    if (state == State::Quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        state = State::AfterQuote;
      }
      continue;
    }
    if (c == delimiter) {
      fields.push_back(std::exchange(field, {}));
      state = State::StartField;
    } else if (c == '\n' || c == '\r') {
      fields.push_back(std::exchange(field, {}));
      records.push_back(std::exchange(fields, {}));
      state = State::StartRecord;
    } else {
      field += c;
    }
  }
  if (state != State::StartRecord) {
    fields.push_back(field);
    records.push_back(fields);
  }
  if (records.empty()) records.emplace_back();
  return records;
}

// Header first, then the rows, from the text given in pieces that end at
// `cuts`.
Records records_in_pieces(std::string_view text, char delimiter, const std::vector<size_t>& cuts) {
  CsvReader reader(delimiter);
  TextRows rows;
  size_t from = 0;
  for (size_t cut : cuts) {
    reader.read(text.substr(from, cut - from), rows);
    from = cut;
  }
  reader.read(text.substr(from), rows);
  reader.finish(rows);
  return all_records(CsvRecords{reader.header().value_or(std::vector<std::string>{}), rows});
}

TEST(CsvTest, SameAsThePlainRulesOnGeneratedTexts) {
  const char alphabet[] = {'a', 'b', ',', ';', '"', '"', '\n', '\r', ' '};
  std::mt19937 random(12);
  size_t doubled_quotes = 0, crlf = 0, empty_lines = 0, quoted_delimiters = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const size_t length = random() % 24;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % sizeof alphabet];
    const char delimiter = n % 2 == 0 ? ',' : ';';
    Records want = plain_records(text, delimiter);
    ASSERT_EQ(all_records(read_csv(text, delimiter)), want) << ::testing::PrintToString(text);
    doubled_quotes += text.find("\"\"") != std::string::npos;
    crlf += text.find("\r\n") != std::string::npos;
    empty_lines += text.find("\n\n") != std::string::npos;
    quoted_delimiters += text.find(std::string("\"a") + delimiter) != std::string::npos;
  }
  EXPECT_GT(doubled_quotes, 1000u);
  EXPECT_GT(crlf, 1000u);
  EXPECT_GT(empty_lines, 1000u);
  EXPECT_GT(quoted_delimiters, 100u);
}

// Pieces may end anywhere: inside a quoted field, between the quotes of a
// doubled one, between "\r" and "\n", right after a delimiter.
TEST(CsvTest, PiecesCutAnywhereGiveTheRecordsOfTheWhole) {
  const char alphabet[] = {'a', 'b', ',', '"', '"', '\n', '\r', ' '};
  std::mt19937 random(33);
  size_t cut_crlf = 0, cut_doubled_quote = 0, cut_after_delimiter = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const size_t length = random() % 24;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % sizeof alphabet];
    std::vector<size_t> cuts;
    for (size_t at = 0; at < text.size(); at += 1 + random() % 4) cuts.push_back(at);
    const Records want = plain_records(text, ',');
    ASSERT_EQ(records_in_pieces(text, ',', cuts), want) << ::testing::PrintToString(text);
    for (size_t cut : cuts) {
      if (cut == 0) continue;
      cut_crlf += text.compare(cut - 1, 2, "\r\n") == 0;
      cut_doubled_quote += text.compare(cut - 1, 2, "\"\"") == 0;
      cut_after_delimiter += text[cut - 1] == ',';
    }
  }
  EXPECT_GT(cut_crlf, 1000u);
  EXPECT_GT(cut_doubled_quote, 1000u);
  EXPECT_GT(cut_after_delimiter, 1000u);
}

// The pieces of a file's text, joined.
std::string joined_pieces(TextPieces pieces, size_t* count = nullptr) {
  std::string text;
  for (;;) {
    auto piece = pieces.next();
    EXPECT_TRUE(piece) << piece.error().describe();
    if (!piece || piece->empty()) break;
    if (count != nullptr) ++*count;
    text += *piece;
  }
  return text;
}

// Whatever the piece size, the pieces are the whole file decoded at once:
// BOM dropped, every ill-formed sequence one U+FFFD (maximal subparts), a
// character cut by a piece's end whole in the next.
TEST(TextPiecesTest, SameAsDecodingTheWholeFile) {
  const std::string parts[] = {
      "a",
      "\n",
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",  // ASCII, 2, 3 and 4 bytes
      "\xC3",
      "\xE2\x82",
      "\xF0\x9F\x98",  // cut short
      "\x80",
      "\xED\xA0\x80",
      "\xE0\x80",
      "\xF4\x90",
      "\xC0",
      "\xFF",  // never valid
  };
  testing::TempFolder folder;
  const std::filesystem::path file = folder.path() / "t.csv";
  std::mt19937 random(5);
  size_t repaired = 0, with_bom = 0;
  for (int n = 0; n < 400; ++n) {
    std::string bytes = n % 4 == 0 ? "\xEF\xBB\xBF" : "";
    const size_t length = random() % 12;
    for (size_t i = 0; i < length; ++i) bytes += parts[random() % std::size(parts)];
    std::string want = bytes;
    if (want.starts_with("\xEF\xBB\xBF")) want.erase(0, 3);
    want = utf8::lossy(want);
    repaired += want != bytes && !bytes.starts_with("\xEF");
    with_bom += bytes.starts_with("\xEF\xBB\xBF") && bytes.size() > 3;
    ASSERT_TRUE(platform::write_file(file, bytes));
    EXPECT_EQ(joined_pieces(TextPieces(bytes, file)), want);
    for (size_t piece = 1; piece <= 7; ++piece) {
      auto pieces = TextPieces::open(file, piece);
      ASSERT_TRUE(pieces) << pieces.error().describe();
      ASSERT_EQ(joined_pieces(std::move(*pieces)), want)
          << ::testing::PrintToString(bytes) << " in pieces of " << piece;
    }
  }
  EXPECT_GT(repaired, 100u);
  EXPECT_GT(with_bom, 50u);
}

TEST(TextPiecesTest, AFileThatCannotBeOpenedIsNamed) {
  testing::TempFolder folder;
  auto pieces = TextPieces::open(folder.path() / "missing.csv", 16);
  ASSERT_FALSE(pieces);
  EXPECT_EQ(pieces.error().joined(),
            "reading " + (folder.path() / "missing.csv").string() + ": No such file or directory");
}

class ImportCsvTest : public ::testing::Test {
 protected:
  // Imports `text` as in.csv into a fresh dataset, read in pieces of
  // `piece` bytes, with `limit` as the connection's length limit; the
  // table's name, or the error.
  Result<std::string> import(const std::string& text, const CsvReading& reading, int limit = -1) {
    dataset_.emplace(folder_.path() / std::to_string(++runs_), store::Meta{});
    std::filesystem::create_directories(dataset_->folder());
    ImportContext context(*dataset_, std::nullopt);
    if (limit >= 0) {
      auto db = context.original();
      if (!db) return std::unexpected(db.error());
      (*db)->set_limit(sql::kLimitLength, limit);
    }
    EXPECT_TRUE(platform::write_file(file(), text));
    return import_csv(context, file(), reading);
  }
  std::filesystem::path file() const { return folder_.path() / "in.csv"; }

  // Every table of the last import's original.sqlite: its CREATE statement,
  // then its rows, each value with its type.
  std::vector<std::string> dump() {
    std::vector<std::string> out;
    auto db = sql::Database::open(dataset_->folder() / "original.sqlite", sql::kReadOnly);
    EXPECT_TRUE(db) << db.error().describe();
    if (!db) return out;
    auto tables = db->prepare("SELECT name, sql FROM sqlite_master ORDER BY name");
    std::vector<std::pair<std::string, std::string>> found;
    while (tables && tables->step().value_or(false)) {
      found.emplace_back(tables->column_text(0), tables->column_text(1));
    }
    for (const auto& [name, create] : found) {
      out.push_back(create);
      auto rows = db->prepare("SELECT * FROM " + sql::quote_identifier(name) + " ORDER BY rowid");
      while (rows && rows->step().value_or(false)) {
        std::string line;
        for (int i = 0; i < rows->column_count(); ++i) {
          switch (rows->column_type(i)) {
            case sql::Type::Null:
              line += "NULL";
              break;
            case sql::Type::Integer:
              line += "i:" + std::to_string(rows->column_int(i));
              break;
            case sql::Type::Float:
              line += "r:" + std::to_string(rows->column_double(i));
              break;
            default:
              line += rows->column_text(i);
          }
          line += "|";
        }
        out.push_back(line);
      }
    }
    return out;
  }

  testing::TempFolder folder_;
  std::optional<store::Dataset> dataset_;
  int runs_ = 0;
};

// A quoted field with line ends, a doubled quote, characters of two to four
// bytes, an invalid byte, CRLF and empty lines, a delimiter at the very end:
// cut at every place by pieces of 1 to 40 bytes, read beside the writing or
// in turns, with one worker or more, the table is the one of the whole file.
TEST_F(ImportCsvTest, SameTableWhateverThePieceSize) {
  const std::string text =
      "\xEF\xBB\xBFid;name;note;amount\r\n"
      "1;\xC3\x86r\xC3\xB8;\"line one\r\nline \"\"two\"\"\nthree\";1.5\r\n"
      "\r\n"
      "2;\xE2\x82\xAC \xF0\x9F\x98\x80;bad \xFF byte;2\r"
      "3; Zo\xC3\xAB ;\"a;b\";\n"
      "4;\"\";x;";
  const std::vector<std::string> want = {
      "CREATE TABLE \"in\" (\"id\" INTEGER, \"name\" TEXT, \"note\" TEXT, \"amount\" REAL)",
      "i:1|\xC3\x86r\xC3\xB8|line one\r\nline \"two\"\nthree|r:1.500000|",
      "i:2|\xE2\x82\xAC \xF0\x9F\x98\x80|bad \xEF\xBF\xBD byte|r:2.000000|",
      "i:3|Zo\xC3\xAB|a;b|NULL|",
      "i:4|NULL|x|NULL|",
  };
  for (const std::optional<std::string>& workers : {std::optional<std::string>(), {"1"}}) {
    testing::ScopedEnv threads("KIVO_WORKER_THREADS", workers);
    for (const bool beside : {true, false}) {
      for (size_t piece = 1; piece <= 40; ++piece) {
        auto table = import(text, {.piece_bytes = piece, .beside = beside});
        ASSERT_TRUE(table) << table.error().describe();
        EXPECT_EQ(*table, "in");
        ASSERT_EQ(dump(), want) << "pieces of " << piece << (beside ? ", beside" : ", in turns");
      }
    }
  }
}

// The layout needs every row: a value that makes a column TEXT, or a row
// wider than the header-less first one, may come last, pieces away.
TEST_F(ImportCsvTest, TheLastRowDecidesTypesAndWidth) {
  std::string text = "1,ana@example.org\n";
  for (int i = 2; i <= 200; ++i) text += std::to_string(i) + ",x" + std::to_string(i) + "\n";
  text += "007,y,z\n";
  for (const size_t piece : {size_t{3}, size_t{64}, size_t{1} << 20}) {
    auto table = import(text, {.piece_bytes = piece});
    ASSERT_TRUE(table) << table.error().describe();
    const std::vector<std::string> rows = dump();
    ASSERT_EQ(rows.size(), 202u);
    EXPECT_EQ(rows[0],
              "CREATE TABLE \"in\" (\"column_1\" TEXT, \"column_2\" TEXT, \"column_3\" TEXT)");
    EXPECT_EQ(rows[1], "1|ana@example.org|NULL|");
    EXPECT_EQ(rows[201], "007|y|z|");
  }
}

// A value no table can take, in the last row or early in a long file (the
// reader then waits with batches no one takes): the same error, named by
// file, row and column, whatever the pieces, and nothing left behind.
TEST_F(ImportCsvTest, AValueRefusedLateOrEarlyLeavesNoTable) {
  std::string late = "a,b\n";
  for (int i = 0; i < 300; ++i) late += "1,short\n";
  std::string early = late;
  late += "2," + std::string(1001, 'x') + "\n";
  early.insert(4, "2," + std::string(1001, 'x') + "\n");
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {late, file().string() + ": row 301, column 2: a value may hold at most 1000 bytes"},
      {early, file().string() + ": row 1, column 2: a value may hold at most 1000 bytes"},
  };
  for (const Case& c : cases) {
    for (const bool beside : {true, false}) {
      for (const size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
        auto table = import(c.text, {.piece_bytes = piece, .beside = beside}, 1000);
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error().joined(), c.want);
        EXPECT_EQ(dump(), std::vector<std::string>{});
      }
    }
  }
}

}  // namespace
}  // namespace kivo::import
