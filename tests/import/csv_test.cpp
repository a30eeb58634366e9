#include "import/csv.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace
}  // namespace kivo::import
