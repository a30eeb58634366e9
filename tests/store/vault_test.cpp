#include "store/vault.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "support/scratch.hpp"

namespace kivo::store {
namespace {

std::vector<std::string> rows_of(const std::filesystem::path& file, std::string_view select) {
  auto db = sql::Database::open(file, sql::kReadOnly);
  if (!db) return {db.error().message()};
  auto rows = db->prepare(select);
  if (!rows) return {rows.error().message()};
  std::vector<std::string> out;
  while (rows->step().value_or(false)) {
    std::string line;
    for (int i = 0; i < rows->column_count(); ++i) line += (i ? "|" : "") + rows->column_text(i);
    out.push_back(line);
  }
  return out;
}

class VaultWriting : public ::testing::Test {
 protected:
  std::filesystem::path vault() const { return folder_.path() / "vault.sqlite"; }
  kivo::testing::TempFolder folder_;
};

TEST_F(VaultWriting, WritesTheSchemaAndRowsTheReadersRead) {
  const std::vector<std::pair<std::string, std::string>> tokens = {
      {"Mira", "name_1"}, {"a@x", "email_1"}, {"", "name_2"}};
  const std::vector<ColumnToken> colvals = {
      {"name", "Mira", "name_1"},
      {"email", "a@x", "email_1"},
      {"name", "", "name_2"},
      {"name", "Mira", "name_1"}};  // a repeated pair is kept: colvals has no key
  ASSERT_TRUE(write_vault(vault(), tokens, colvals).has_value());

  EXPECT_EQ(rows_of(vault(), "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL"),
            (std::vector<std::string>{
                "table|tokens|CREATE TABLE tokens (token TEXT PRIMARY KEY, value TEXT NOT NULL)",
                "table|colvals|CREATE TABLE colvals (col TEXT NOT NULL, value TEXT NOT NULL, "
                "token TEXT NOT NULL)",
                "index|colvals_col|CREATE INDEX colvals_col ON colvals(col)"}));

  auto columns = read_column_values(vault());
  ASSERT_TRUE(columns.has_value()) << columns.error().message();
  EXPECT_EQ(columns->keys(), (std::vector<std::string>{"name", "email"}));
  EXPECT_EQ(*columns->find("name"),
            (std::vector<ValueToken>{{"Mira", "name_1"}, {"", "name_2"}, {"Mira", "name_1"}}));
  auto values = read_token_values(vault());
  ASSERT_TRUE(values.has_value()) << values.error().message();
  EXPECT_EQ(*values, (TokenValues{{"name_1", "Mira"}, {"email_1", "a@x"}, {"name_2", ""}}));
}

TEST_F(VaultWriting, ReplacesAnEarlierVault) {
  const std::map<std::string, std::string> first = {{"old", "name_1"}};
  ASSERT_TRUE(write_vault(vault(), first, {}).has_value());
  const std::map<std::string, std::string> second = {{"new", "name_1"}};
  ASSERT_TRUE(write_vault(vault(), second, {}).has_value());
  EXPECT_EQ(rows_of(vault(), "SELECT token, value FROM tokens"),
            std::vector<std::string>{"name_1|new"});
}

TEST_F(VaultWriting, AFailedWriteLeavesNoTables) {
  // One token for two values breaks the key of tokens; nothing is committed.
  const std::vector<std::pair<std::string, std::string>> tokens = {{"a", "name_1"},
                                                                   {"b", "name_1"}};
  auto written = write_vault(vault(), tokens, {});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "UNIQUE constraint failed: tokens.token");
  EXPECT_EQ(rows_of(vault(), "SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"0"});

  auto writer = VaultWriter::create(vault());
  ASSERT_TRUE(writer.has_value());
  const VaultWriter::TokenRow row{"name_1", "a"};
  ASSERT_TRUE(writer->add_tokens({&row, 1}).has_value());
  writer = VaultWriter::create(folder_.path() / "other.sqlite");  // the first is dropped
  EXPECT_EQ(rows_of(vault(), "SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"0"});
}

TEST_F(VaultWriting, CommitsNothingAfterAFailedAdd) {
  // A many-row statement that fails may keep the rows before the broken one;
  // the writer must not commit them, nor take rows after the failure.
  std::vector<std::string> tokens;
  for (size_t i = 0; i < 64; ++i) tokens.push_back("name_" + std::to_string(i % 40 + 1));
  std::vector<VaultWriter::TokenRow> rows;
  for (const std::string& token : tokens) rows.push_back({token, "v"});
  const std::string failure = "UNIQUE constraint failed: tokens.token";
  {
    auto writer = VaultWriter::create(vault());
    ASSERT_TRUE(writer.has_value());
    auto added = writer->add_tokens(rows);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().message(), failure);
    const VaultWriter::ColumnTokenRow row{"name", "v", "name_1"};
    auto later = writer->add_column_tokens({&row, 1});
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().message(), failure);
    auto committed = writer->commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().message(), failure);
  }
  EXPECT_EQ(rows_of(vault(), "SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"0"});
}

TEST_F(VaultWriting, WritesManyRowsInTheirOrder) {
  // Rows go in by many at a time: every count around those groups keeps each
  // row, in order; a broken row among many still fails the whole write.
  for (size_t count : {0, 1, 63, 64, 65, 255, 256, 257, 600}) {
    std::vector<std::pair<std::string, std::string>> tokens;
    std::vector<ColumnToken> colvals;
    std::vector<std::string> want_tokens, want_colvals;
    for (size_t i = 0; i < count; ++i) {
      const std::string value = "v" + std::to_string(i), token = "name_" + std::to_string(i + 1);
      tokens.emplace_back(value, token);
      colvals.push_back({i % 2 ? "name" : "email", value, token});
      want_tokens.push_back(token + "|" + value);
      want_colvals.push_back(colvals.back().col + "|" + value + "|" + token);
    }
    ASSERT_TRUE(write_vault(vault(), tokens, colvals).has_value()) << count;
    EXPECT_EQ(rows_of(vault(), "SELECT token, value FROM tokens ORDER BY rowid"), want_tokens)
        << count;
    EXPECT_EQ(rows_of(vault(), "SELECT col, value, token FROM colvals ORDER BY rowid"),
              want_colvals)
        << count;
    if (count < 2) continue;
    tokens[count / 2].second = tokens[count / 2 - 1].second;
    auto written = write_vault(vault(), tokens, colvals);
    ASSERT_FALSE(written.has_value()) << count;
    EXPECT_EQ(written.error().message(), "UNIQUE constraint failed: tokens.token");
    EXPECT_EQ(rows_of(vault(), "SELECT count(*) FROM sqlite_master"),
              std::vector<std::string>{"0"});
  }
}

// The pairs of a column as "value=token" texts.
std::vector<std::string> listed(const ColumnPairs& pairs) {
  std::vector<std::string> out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    out.push_back(std::string(pairs[i].value) + "=" + std::string(pairs[i].token));
  }
  return out;
}

class VaultScan : public VaultWriting {
 protected:
  // A vault of three keys, their rows interleaved, changed by `change`.
  void write(std::string_view change = "") {
    const std::vector<ColumnToken> colvals = {{"name", "Mira", "name_1"},
                                              {"email", "a@x", "email_1"},
                                              {"name", "Åsa", "name_2"},
                                              {"city", "Oslo", "city_1"},
                                              {"name", "Mira", "name_1"}};
    ASSERT_TRUE(write_vault(vault(), std::vector<std::pair<std::string, std::string>>{}, colvals)
                    .has_value());
    if (change.empty()) return;
    auto db = sql::Database::open(vault(), sql::kReadWrite);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec(change).has_value()) << change;
  }
  // The scan picking `picked`: the keys and columns it read, or its error.
  std::string scan(const std::vector<std::string>& picked) {
    auto reader = VaultReader::open(vault());
    if (!reader) return reader.error().message();
    auto read = reader->scan([&](std::string_view key) {
      return std::find(picked.begin(), picked.end(), key) != picked.end();
    });
    if (!read) return read.error().message();
    std::string out;
    for (const std::string& key : read->keys) out += key + " ";
    for (const auto& [key, pairs] : read->columns) {
      out += "| " + key + ":";
      for (const std::string& pair : listed(pairs)) out += " " + pair;
    }
    return out;
  }
};

TEST_F(VaultScan, OnePassGivesTheKeysAndThePickedColumnsAsTheReadsByKey) {
  write();
  EXPECT_EQ(scan({}), "name email city ");
  EXPECT_EQ(scan({"city", "name"}),
            "name email city | name: Mira=name_1 Åsa=name_2 Mira=name_1| city: Oslo=city_1");
  auto reader = VaultReader::open(vault());
  ASSERT_TRUE(reader.has_value());
  auto keys = reader->column_keys();
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, (std::vector<std::string>{"name", "email", "city"}));
  auto name = reader->column("name");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(listed(*name), (std::vector<std::string>{"Mira=name_1", "Åsa=name_2", "Mira=name_1"}));
  auto none = reader->column("nobody");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Which fault a read reports: a cell that is not text anywhere first, then
// a key that is not UTF-8, then the first such cell of the picked columns
// in key order; a column not picked is not examined.
TEST_F(VaultScan, OnePassReportsTheFaultTheReadsByKeyWould) {
  struct Case {
    std::string change;
    std::vector<std::string> picked;
    std::string want;
  };
  const std::string bad = "CAST(x'ff' AS TEXT)";
  const Case cases[] = {
      {"UPDATE colvals SET value = " + bad + " WHERE rowid = 1",
       {"name"},
       "text is not valid UTF-8"},
      {"UPDATE colvals SET value = " + bad + " WHERE rowid = 1",
       {"email", "city"},
       "name email city | email: a@x=email_1| city: Oslo=city_1"},
      {"UPDATE colvals SET token = " + bad +
           " WHERE rowid = 1;"
           "UPDATE colvals SET token = x'07' WHERE rowid = 5",
       {"name"},
       "vault column token holds a value that is not text"},
      {"UPDATE colvals SET value = x'00' WHERE rowid = 4",
       {},
       "vault column value holds a value that "
       "is not text"},
      // The row's cells in order: a bad text before the number is met first.
      {"UPDATE colvals SET col = " + bad + ", token = x'07' WHERE rowid = 4",
       {},
       "text is not valid UTF-8"},
      {"UPDATE colvals SET col = " + bad + " WHERE rowid = 4", {}, "text is not valid UTF-8"},
      {"UPDATE colvals SET col = " + bad +
           " WHERE rowid = 4;"
           "UPDATE colvals SET value = x'00' WHERE rowid = 5",
       {},
       "vault column value holds a value that is not text"},
  };
  for (const Case& c : cases) {
    write(c.change);
    EXPECT_EQ(scan(c.picked), c.want) << c.change;
  }
}

// Tokens read in one pass against tokens searched one by one: the same
// answers and the same first error, on vaults damaged or laid out in other
// ways; a layout under which the pass could answer otherwise takes no pass.
class VaultTokenPass : public VaultWriting {
 protected:
  // The writer's vault (its rows not in key order), then `change`; with
  // `fresh`, `change` alone makes the file.
  void write(std::string_view change, bool fresh) {
    std::filesystem::remove(vault());
    if (!fresh) {
      const std::vector<std::pair<std::string, std::string>> tokens = {
          {"Joe", "name_1"}, {"Ann", "name_2"}, {"", "email_10"}, {"a,b", "email_3"}};
      ASSERT_TRUE(write_vault(vault(), tokens, {}).has_value());
    }
    auto db = sql::Database::open(vault(), sql::kReadWrite | sql::kCreate);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec(change).has_value()) << change;
  }

  static std::string shown(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '\0') {
        out += "\\0";
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
    }
    return out;
  }

  // Each asked text with its value ("-": no token), up to the first error.
  std::string searched(const std::vector<std::string_view>& asked) {
    auto reader = VaultReader::open(vault());
    if (!reader) return reader.error().message();
    std::string out;
    for (std::string_view text : asked) {
      auto value = reader->token_value(text);
      if (!value) return out + "| " + value.error().message();
      out += shown(text) + "=" + (*value ? shown(**value) : "-") + " ";
    }
    return out;
  }
  // The texts that are tokens with their values, then the first error: from
  // every search, or from one pass.
  std::string tokens_searched(const std::vector<std::string_view>& asked) {
    auto reader = VaultReader::open(vault());
    if (!reader) return reader.error().message();
    std::string out, error;
    for (std::string_view text : asked) {
      auto value = reader->token_value(text);
      if (!value && error.empty()) error = "| " + value.error().message();
      if (value && *value) out += shown(text) + "=" + shown(**value) + " ";
    }
    return out + error;
  }
  std::string tokens_passed(const std::vector<std::string_view>& asked) {
    auto reader = VaultReader::open(vault());
    if (!reader) return reader.error().message();
    std::vector<VaultReader::Numbered> numbered;
    for (uint32_t i = 0; i < asked.size(); ++i) numbered.emplace_back(asked[i], i);
    std::map<uint32_t, std::string> values;
    auto pass = reader->token_values(numbered, [&](uint32_t number, std::string_view value) {
      EXPECT_TRUE(values.emplace(number, value).second) << "twice: " << shown(asked[number]);
    });
    return shown_pass(asked, pass, values);
  }
  // The same pass read in `parts` parts, each on a reader of its own.
  std::string tokens_passed(const std::vector<std::string_view>& asked, size_t parts) {
    std::vector<VaultReader> readers;
    std::vector<VaultReader*> each;
    for (size_t part = 0; part < parts; ++part) {
      auto reader = VaultReader::open(vault());
      if (!reader) return reader.error().message();
      readers.push_back(std::move(*reader));
    }
    for (VaultReader& reader : readers) each.push_back(&reader);
    std::vector<VaultReader::Numbered> numbered;
    for (uint32_t i = 0; i < asked.size(); ++i) numbered.emplace_back(asked[i], i);
    std::mutex mutex;
    std::map<uint32_t, std::string> values;
    auto pass = VaultReader::token_values(
        each, numbered, [&](size_t part, uint32_t number, std::string_view value) {
          EXPECT_LT(part, parts);
          std::lock_guard lock(mutex);
          EXPECT_TRUE(values.emplace(number, value).second) << "twice: " << shown(asked[number]);
        });
    return shown_pass(asked, pass, values);
  }
  static std::string shown_pass(const std::vector<std::string_view>& asked,
                                const std::optional<Result<>>& pass,
                                const std::map<uint32_t, std::string>& values) {
    if (!pass) return "no pass";
    std::string out;
    for (const auto& [number, value] : values)
      out += shown(asked[number]) + "=" + shown(value) + " ";
    return *pass ? out : out + "| " + pass->error().message();
  }
};

TEST_F(VaultTokenPass, AnswersAsTheSearchesOrTakesNoPass) {
  struct Case {
    std::string change;
    bool pass;
    std::string want;  // the searches' answers
    bool fresh = false;
  };
  using namespace std::string_view_literals;
  const std::vector<std::string_view> asked = {
      "", "NAME_1", "email_10", "email_3", "name_1", "name_1\0x"sv, "name_2", "name_9", "\xff"};
  const std::string sound =
      "=- NAME_1=- email_10= email_3=a,b name_1=Joe name_1\\0x=- name_2=Ann name_9=- \\xff=- ";
  const std::string copied =
      "INSERT INTO tokens VALUES ('name_2', 'Ann'), ('name_1', 'Joe'), ('email_3', 'a,b'), "
      "('email_10', '');";
  auto remade = [&](std::string_view table) {
    return fmt::format("DROP TABLE tokens; CREATE TABLE tokens {}; {}", table, copied);
  };
  const Case cases[] = {
      {"", true, sound},
      // A damaged value fails only when asked for, the first in byte order.
      {"UPDATE tokens SET value = x'2a' WHERE token = 'name_2'", true,
       "=- NAME_1=- email_10= email_3=a,b name_1=Joe name_1\\0x=- "
       "| vault column value holds a value that is not text"},
      {"UPDATE tokens SET value = x'2a' WHERE token = 'email_3';"
       "UPDATE tokens SET value = CAST(x'ff41' AS TEXT) WHERE token = 'email_10'",
       true, "=- NAME_1=- | text is not valid UTF-8"},
      {"INSERT INTO tokens VALUES ('other_5', x'00'), ('other_6', CAST(x'ff' AS TEXT))", true,
       sound},
      // Keys a text never equals: NULL, blobs (also of a text's bytes), other case.
      {"INSERT INTO tokens VALUES (NULL, 'null key'), (CAST('name_9' AS BLOB), 'blob'), "
       "(x'ff', 'blob ff'), ('NAME_2', 'upper')",
       true, sound},
      // Keys of the same bytes do: an embedded NUL, a text that is not UTF-8.
      {"INSERT INTO tokens VALUES (CAST(x'6e616d655f310078' AS TEXT), 'nul'), "
       "(CAST(x'ff' AS TEXT), 'ff'), ('NAME_1', 'upper')",
       true,
       "=- NAME_1=upper email_10= email_3=a,b name_1=Joe name_1\\0x=nul name_2=Ann name_9=- "
       "\\xff=ff "},
      // The key's index names a rowid the table lacks (it is another
      // table's): the searches fail on that text alone; no pass answers,
      // also where only one part meets the row.
      {"CREATE TABLE other (token TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO other (rowid, token, value) VALUES (1, 'name_1', 'x'), (2, 'email_10', 'y'), "
       "(3, 'email_3', 'z'), (99, 'name_2', 'w');"
       "PRAGMA writable_schema = ON;"
       "UPDATE sqlite_schema SET rootpage = (SELECT rootpage FROM sqlite_schema WHERE name = "
       "'sqlite_autoindex_other_1') WHERE name = 'sqlite_autoindex_tokens_1';",
       false,
       "=- NAME_1=- email_10=Ann email_3= name_1=Joe name_1\\0x=- | database disk image is "
       "malformed"},
      // Layouts under which a text could name another row or none, or a
      // search read otherwise.
      {remade("(token TEXT COLLATE NOCASE PRIMARY KEY, value TEXT NOT NULL)"), false,
       "=- NAME_1=Joe email_10= email_3=a,b name_1=Joe name_1\\0x=- name_2=Ann name_9=- \\xff=- "},
      {remade("(token TEXT, value TEXT NOT NULL)"), false, sound},
      {remade("(token TEXT, value TEXT NOT NULL, PRIMARY KEY (token, value))"), false, sound},
      {remade("(token PRIMARY KEY, value TEXT NOT NULL)"), false, sound},
      {remade("(token TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID"), false, sound},
      {"CREATE INDEX other ON tokens(token COLLATE NOCASE)", false, sound},
      {"PRAGMA encoding = 'UTF-16le'; CREATE TABLE tokens (token TEXT PRIMARY KEY, value TEXT "
       "NOT NULL); " +
           copied,
       false, sound, true},
  };
  for (const Case& c : cases) {
    write(c.change, c.fresh);
    EXPECT_EQ(searched(asked), c.want) << c.change;
    const std::string tokens = tokens_searched(asked);
    EXPECT_EQ(tokens_passed(asked), c.pass ? tokens : "no pass") << c.change;
    // In parts, every text and every value row is read by exactly one part,
    // and the first damaged value in byte order wins whichever part met it.
    for (size_t parts : {2, 3, 9, 12}) {
      EXPECT_EQ(tokens_passed(asked, parts), c.pass ? tokens : "no pass")
          << c.change << " in " << parts << " parts";
    }
  }
}

}  // namespace
}  // namespace kivo::store
