/*
 * Tests the store's metadata record and where it lives on disk. data_home and the folders under it
 * are resolved from environment variables. meta_to_json writes a fixed key order with two-space
 * indentation, and meta_from_json reads either that object form or a positional array form.
 * save_meta and load_meta pair these with meta.json in a given folder: saving writes through
 * meta.json.tmp, and reading applies size, file type and UTF-8 checks. Parse failures must name
 * the broken rule with a line and column, read failures wrap the system message under a "reading
 * <path>" context, and link_ends_exist is checked against a table list.
 */
#include "store/meta.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.hpp"
#include "support/fifo.hpp"
#include "support/scratch.hpp"

namespace kivo::store {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// Sets every field away from its default so that a round trip catches any dropped field. The name
// holds a two-byte UTF-8 letter, a tab, quotes and a backslash; sources mix backslash and slash
// paths; and protected is false where a fresh record has true.
Meta sample_meta() {
  Meta m;
  m.id = "sales-2024";
  m.name = "Sales 2024 \xc3\xa9\t\"q\"\\";
  m.created = "2025-03-14 09:05";
  m.sources = {"C:\\data\\a.csv", "/home/u/b.xlsx"};
  // The second table has zero rows and no columns, covering an empty list nested inside a record.
  m.tables = {{"orders", 12, {"id", "email"}}, {"empty", 0, {}}};
  m.identifiers = {{"orders", "email"}};
  m.ready = true;
  m.text_columns = {{"orders", "note"}};
  m.known_identifiers = {{"mail", "from"}};
  m.links = {{"mail_recipients", "mail_id", "mail", "id"}};
  // UINT64_MAX in the last audit count checks that the full u64 range survives writing and reading
  // back as 18446744073709551615.
  m.audit = Audit{1, 2, 3, UINT64_MAX};
  m.is_protected = false;
  m.document_columns = {{"documents", "text"}};
  return m;
}

TEST(DataHomeTest, FollowsEnvironment) {
  struct Case {
    std::optional<std::string> kivo_home, app_data, xdg_data_home, home;
    std::string want_home;
  };
  // Lookup order shown by the rows: KIVO_HOME wins whenever it is set, even empty or padded with
  // spaces, and is used verbatim. Otherwise APPDATA plus Kivo is used. Otherwise XDG_DATA_HOME
  // plus Kivo is used, but only when it is absolute, so rel falls through. Otherwise HOME plus
  // .local/share/Kivo is used when HOME is non-empty. Otherwise the result is the relative .kivo.
  const Case cases[] = {
      {"/k", "/a", "/x", "/h", "/k"},
      {"", "/a", "/x", "/h", ""},
      {" rel/k ", std::nullopt, std::nullopt, std::nullopt, " rel/k "},
      {std::nullopt, "/a", "/x", "/h", "/a/Kivo"},
      {std::nullopt, std::nullopt, "/x", "/h", "/x/Kivo"},
      {std::nullopt, std::nullopt, "rel", "/h", "/h/.local/share/Kivo"},
      {std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.local/share/Kivo"},
      {std::nullopt, std::nullopt, std::nullopt, "", ".kivo"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ".kivo"},
  };
  for (const Case& c : cases) {
    // All four variables are given for every row, so the outcome depends only on that row's
    // values.
    ScopedEnv k("KIVO_HOME", c.kivo_home), a("APPDATA", c.app_data),
        x("XDG_DATA_HOME", c.xdg_data_home), h("HOME", c.home);
    // The data and exports folders are derived from the same home, so all three are checked for
    // each row.
    Path home(c.want_home);
    EXPECT_EQ(data_home(), home) << c.want_home;
    EXPECT_EQ(data_folder(), home / "data") << c.want_home;
    EXPECT_EQ(exports_folder(), home / "data" / "exports") << c.want_home;
  }
  // An empty home joined with data yields the relative path data, not /data.
  ScopedEnv k("KIVO_HOME", "");
  EXPECT_EQ(data_folder(), Path("data"));
}

// A record with only the three strings set shows the defaults and the fixed key order. Lists print
// as [], a missing audit as null, ready as false and protected as true, and the text ends at the
// closing brace with no newline.
TEST(MetaTextTest, FreshRecordHasEveryKey) {
  Meta m;
  m.id = "a";
  m.name = "A";
  m.created = "2025-03-14 09:05";
  EXPECT_EQ(meta_to_json(m),
            "{\n"
            "  \"id\": \"a\",\n"
            "  \"name\": \"A\",\n"
            "  \"created\": \"2025-03-14 09:05\",\n"
            "  \"sources\": [],\n"
            "  \"tables\": [],\n"
            "  \"identifiers\": [],\n"
            "  \"ready\": false,\n"
            "  \"text_columns\": [],\n"
            "  \"known_identifiers\": [],\n"
            "  \"links\": [],\n"
            "  \"audit\": null,\n"
            "  \"protected\": true,\n"
            "  \"document_columns\": []\n"
            "}");
}

TEST(MetaTextTest, NestedRecordsAndEscapes) {
  Meta m = sample_meta();
  m.name = std::string("\x01\x1f\b\f\n\r\t\"\\/\x7f\xc3\xa9", 13);
  m.sources = {};
  m.tables = {{"t", 7, {"a"}}};
  m.text_columns = {};
  m.known_identifiers = {};
  m.document_columns = {};
  m.links = {};
  m.audit = Audit{1, 2, 3, 4};
  // Each nesting level adds two spaces of indentation, and every list element, even a lone one,
  // gets its own line.
  EXPECT_EQ(meta_to_json(m),
            "{\n"
            "  \"id\": \"sales-2024\",\n"
            "  \"name\": \"\\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\x7f\xc3\xa9\",\n"
            "  \"created\": \"2025-03-14 09:05\",\n"
            "  \"sources\": [],\n"
            "  \"tables\": [\n"
            "    {\n"
            "      \"name\": \"t\",\n"
            "      \"rows\": 7,\n"
            "      \"columns\": [\n"
            "        \"a\"\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"identifiers\": [\n"
            "    {\n"
            "      \"table\": \"orders\",\n"
            "      \"column\": \"email\"\n"
            "    }\n"
            "  ],\n"
            "  \"ready\": true,\n"
            "  \"text_columns\": [],\n"
            "  \"known_identifiers\": [],\n"
            "  \"links\": [],\n"
            "  \"audit\": {\n"
            "    \"hidden\": 1,\n"
            "    \"rows\": 2,\n"
            "    \"left_full\": 3,\n"
            "    \"left_words\": 4\n"
            "  },\n"
            "  \"protected\": false,\n"
            "  \"document_columns\": []\n"
            "}");
}

// After a save, meta.json holds exactly the meta_to_json text, no meta.json.tmp is left behind,
// and loading gives an equal record.
TEST(MetaFileTest, SavedRecordLoadsEqual) {
  TempFolder tmp;
  Meta m = sample_meta();
  ASSERT_TRUE(save_meta(tmp.path(), m));
  auto text = platform::read_file(tmp.path() / "meta.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, meta_to_json(m));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "meta.json.tmp"));
  auto back = load_meta(tmp.path());
  ASSERT_TRUE(back) << back.error().joined();
  EXPECT_EQ(*back, m);

  // Saving again over the existing file with audit cleared checks that a null audit and a false
  // ready also read back equal.
  m.audit.reset();
  m.ready = false;
  ASSERT_TRUE(save_meta(tmp.path(), m));
  back = load_meta(tmp.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(MetaFileTest, ExtraKeysLoadAndAreDroppedOnSave) {
  TempFolder tmp;
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  std::string text =
      "{\"extra\": [{\"a\": [1, -2.5e3, true, null, \"\\uDC00\"]}, {}],\r\n"
      " \"id\": \"a\", \"name\": \"b\", \"created\": \"c\", \"sources\": [],\t\"tables\": [],\n"
      " \"deep\": " +
      deep + ", \"identifiers\": [], \"ready\": false, \"Protected\": false}\n";
  ASSERT_TRUE(platform::write_file(tmp.path() / "meta.json", text));
  auto m = load_meta(tmp.path());
  ASSERT_TRUE(m) << m.error().joined();
  // Protected differs in case from protected, so it is skipped as unknown and the default of true
  // stays.
  EXPECT_TRUE(m->is_protected);
  // Saving writes from the record alone, so the skipped keys are gone from the new file.
  ASSERT_TRUE(save_meta(tmp.path(), *m));
  auto saved = platform::read_file(tmp.path() / "meta.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, meta_to_json(*m));
  EXPECT_EQ(saved->find("extra"), std::string::npos);
}

// Object keys may come in any order, and the array form may stop after its seventh element, ready.
// An explicit audit null equals an absent one. In each input, the six trailing fields take a fresh
// record's values.
TEST(MetaReadTest, AbsentOptionalKeysTakeDefaults) {
  for (const char* text : {
           "{\"ready\": true, \"identifiers\": [], \"tables\": [], \"sources\": [], "
           "\"created\": \"c\", \"name\": \"b\", \"id\": \"a\"}",
           "[\"a\", \"b\", \"c\", [], [], [], true]",
           "{\"id\":\"a\",\"name\":\"b\",\"created\":\"c\",\"sources\":[],\"tables\":[],"
           "\"identifiers\":[],\"ready\":true,\"audit\":null}",
       }) {
    auto m = meta_from_json(text);
    ASSERT_TRUE(m) << text << ": " << m.error().message();
    Meta want;
    want.id = "a";
    want.name = "b";
    want.created = "c";
    want.ready = true;
    EXPECT_EQ(*m, want) << text;
  }
}

// The array form lists fields in record order. Nested records may each use either form, and an
// object's keys may come in any order, as the second table and the first text column show.
TEST(MetaReadTest, RecordsMayBeArrays) {
  auto m = meta_from_json(
      "[\"sales-2024\", \"Sales 2024 \\u00e9\\t\\\"q\\\"\\\\\", \"2025-03-14 09:05\",\n"
      " [\"C:\\\\data\\\\a.csv\", \"/home/u/b.xlsx\"],\n"
      " [[\"orders\", 12, [\"id\", \"email\"]], {\"columns\": [], \"rows\": 0, \"name\": "
      "\"empty\"}],\n"
      " [[\"orders\", \"email\"]], true, [{\"column\": \"note\", \"table\": \"orders\"}],\n"
      " [[\"mail\", \"from\"]], [[\"mail_recipients\", \"mail_id\", \"mail\", \"id\"]],\n"
      " [1, 2, 3, 18446744073709551615], false, [[\"documents\", \"text\"]]]");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, sample_meta());
}

TEST(MetaReadTest, DecodesEscapes) {
  auto m = meta_from_json(
      "{\"id\":\"\\u00e9\\uD83D\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\",\"n\\u0061me\":\"b\","
      "\"created\":\"c\",\"sources\":[],\"tables\":[],\"identifiers\":[],\"ready\":true}");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, "\xc3\xa9\xf0\x9f\x98\x80/\b\f\n\r\t\"\\");
  EXPECT_EQ(m->name, "b");
}

// Each message is compared whole, position included. The column is that of the last character
// read, counted from 1, so an empty input reports column 0 and {} reports the missing field at its
// closing brace, column 2. Skipped values get the same syntax checks as fields. Integers above u64
// or below i64 fall back to floating point and are refused as such, printed as the shortest text
// that reads back to the same double: 1e15 as 1000000000000000.0, but 1e16 as 1e16.
TEST(MetaReadTest, RefusesInvalidRecordsWithPosition) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // top level and syntax
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"5", "invalid type: integer `5`, expected struct Meta at line 1 column 1"},
      {"null", "invalid type: null, expected struct Meta at line 1 column 4"},
      {"true ", "invalid type: boolean `true`, expected struct Meta at line 1 column 4"},
      {"\"a\\nb\"", "invalid type: string \"a\\nb\", expected struct Meta at line 1 column 6"},
      {"x", "expected value at line 1 column 1"},
      {"\f{}", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"id\" \"a\"}", "expected `:` at line 1 column 7"},
      {"{\"id\":\"a\" \"name\":\"b\"}", "expected `,` or `}` at line 1 column 11"},
      {"{\"id\":\"a\",}", "trailing comma at line 1 column 11"},
      {"{\"id\":\"a\",", "EOF while parsing a value at line 1 column 10"},
      {"{\"id\":\"a", "EOF while parsing a string at line 1 column 8"},
      {"{\"id\":\"a\"", "EOF while parsing an object at line 1 column 9"},
      {"{\"id\":", "EOF while parsing a value at line 1 column 6"},
      {"{\"id\":tru}", "expected ident at line 1 column 10"},
      {"{\"id\":nul", "EOF while parsing a value at line 1 column 9"},
      {"{\"id\":\"a\",\"name\":\"b\",\"created\":\"c\",\"sources\":[],\"tables\":[],"
       "\"identifiers\":[],\"ready\":true} x",
       "trailing characters at line 1 column 92"},
      {"{\"id\":\"a\",\"name\":\"b\",\"created\":\"c\",\"sources\":[],\"tables\":[],"
       "\"identifiers\":[],\"ready\":true}\f",
       "trailing characters at line 1 column 91"},
      {"{\"id\":\"a\",\"name\":\"b\",\"created\":\"c\",\"sources\":[],\"tables\":[],"
       "\"identifiers\":[],\"ready\":true}}",
       "trailing characters at line 1 column 91"},
      {"{\"id\":\"a\",\"name\":\"b\",\"created\":\"c\",\"sources\":[],\"tables\":[],"
       "\"identifiers\":[],\"ready\":true,}",
       "trailing comma at line 1 column 91"},
      // strings
      {"{\"id\":\"\\x\"}", "invalid escape at line 1 column 9"},
      {"{\"id\":\"\\u12\"}", "invalid escape at line 1 column 13"},
      {"{\"id\":\"\\u12", "EOF while parsing a string at line 1 column 11"},
      {"{\"id\":\"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 13"},
      {"{\"id\":\"\\uD800x\"}", "unexpected end of hex escape at line 1 column 14"},
      {"{\"id\":\"\\uD800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 19"},
      {"{\"id\":\"\\uD800", "EOF while parsing a string at line 1 column 13"},
      {"{\"id\":\"\\", "EOF while parsing a string at line 1 column 8"},
      {"{\"id\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"x\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"id\":\"\xff"
       "\"}",
       "invalid unicode code point at line 1 column 9"},
      // counts
      {"{\"id\":\"a\",\"name\":\"b\",\"created\":\"c\",\"sources\":[],\"tables\":[{\"name\":\"t\","
       "\"rows\":-1,\"columns\":[]}],\"identifiers\":[],\"ready\":true}",
       "invalid value: integer `-1`, expected u64 at line 1 column 79"},
      {"{\"audit\":[-1,0,0,0]}", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {"{\"audit\":[-9223372036854775808,0,0,0]}",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 30"},
      {"{\"audit\":[1.5,0,0,0]}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 13"},
      {"{\"audit\":[2.0,0,0,0]}",
       "invalid type: floating point `2.0`, expected u64 at line 1 column 13"},
      {"{\"audit\":[1e3,0,0,0]}",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 13"},
      {"{\"audit\":[0.1,0,0,0]}",
       "invalid type: floating point `0.1`, expected u64 at line 1 column 13"},
      {"{\"audit\":[0.00001,0,0,0]}",
       "invalid type: floating point `0.00001`, expected u64 at line 1 column 17"},
      {"{\"audit\":[1.5E-7,0,0,0]}",
       "invalid type: floating point `1.5e-7`, expected u64 at line 1 column 16"},
      {"{\"audit\":[1e16,0,0,0]}",
       "invalid type: floating point `1e16`, expected u64 at line 1 column 14"},
      {"{\"audit\":[1e15,0,0,0]}",
       "invalid type: floating point `1000000000000000.0`, expected u64 at line 1 column 14"},
      {"{\"audit\":[1e-400,0,0,0]}",
       "invalid type: floating point `0.0`, expected u64 at line 1 column 16"},
      {"{\"audit\":[-0,0,0,0]}",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 12"},
      {"{\"audit\":[18446744073709551616,0,0,0]}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 30"},
      {"{\"audit\":[12345678901234567890123,0,0,0]}",
       "invalid type: floating point `1.2345678901234568e22`, expected u64 at line 1 column 33"},
      {"{\"audit\":[-9223372036854775809,0,0,0]}",
       "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 30"},
      {"{\"audit\":[9007199254740993.0,0,0,0]}",
       "invalid type: floating point `9007199254740992.0`, expected u64 at line 1 column 28"},
      {"{\"audit\":[2.4703282292062328e-324,0,0,0]}",
       "invalid type: floating point `5e-324`, expected u64 at line 1 column 33"},
      {"{\"audit\":[1e400,0,0,0]}", "number out of range at line 1 column 15"},
      {"{\"audit\":[1e999999999999,0,0,0]}", "number out of range at line 1 column 22"},
      {"{\"audit\":[01,0,0,0]}", "invalid number at line 1 column 12"},
      {"{\"audit\":[1.,0,0,0]}", "invalid number at line 1 column 13"},
      {"{\"audit\":[1e,0,0,0]}", "invalid number at line 1 column 13"},
      {"{\"audit\":[-x,0,0,0]}", "invalid number at line 1 column 12"},
      {"{\"audit\":[\"7\",0,0,0]}", "invalid type: string \"7\", expected u64 at line 1 column 13"},
      {"{\"audit\":[[],0,0,0]}", "invalid type: sequence, expected u64 at line 1 column 10"},
      {"{\"audit\":[null,0,0,0]}", "invalid type: null, expected u64 at line 1 column 14"},
      // wrong types
      {"{\"id\":1}", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {"{\"id\":{}}", "invalid type: map, expected a string at line 1 column 6"},
      {"{\"sources\":null}", "invalid type: null, expected a sequence at line 1 column 15"},
      {"{\"sources\":{}}", "invalid type: map, expected a sequence at line 1 column 11"},
      {"{\"sources\":[1]}", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {"{\"ready\":\"yes\"}",
       "invalid type: string \"yes\", expected a boolean at line 1 column 14"},
      {"{\"ready\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
      {"{\"protected\":null}", "invalid type: null, expected a boolean at line 1 column 17"},
      {"{\"ready\":\"a\\\"b\\\\c\\u0001\\u0000\xc3"
       "\xa9"
       "e\xcc"
       "\x81"
       "\xc2"
       "\xa0"
       "\\u2028z\"}",
       "invalid type: string \"a\\\"b\\\\c\\u{1}\\0\xc3"
       "\xa9"
       "e\\u{301}\\u{a0}\\u{2028}z\", expected a boolean at line 1 column 44"},
      {"{\"tables\":[5]}",
       "invalid type: integer `5`, expected struct TableInfo at line 1 column 12"},
      {"{\"tables\":[[]]}",
       "invalid length 0, expected struct TableInfo with 3 elements at line 1 column 13"},
      {"{\"tables\":[{\"name\":\"t\",\"rows\":1}]}", "missing field `columns` at line 1 column 32"},
      {"{\"identifiers\":[[\"t\"]]}",
       "invalid length 1, expected struct Column with 2 elements at line 1 column 21"},
      {"{\"identifiers\":[{\"table\":\"t\"}]}", "missing field `column` at line 1 column 29"},
      {"{\"identifiers\":[{\"table\":\"t\",\"table\":\"u\"}]}",
       "duplicate field `table` at line 1 column 36"},
      {"{\"identifiers\":[[\"t\",\"c\",\"x\"]]}", "trailing characters at line 1 column 26"},
      {"{\"links\":[[\"a\",\"b\",\"c\"]]}",
       "invalid length 3, expected struct Link with 4 elements at line 1 column 23"},
      {"{\"links\":[{\"table\":\"a\",\"key\":\"b\",\"from_key\":\"d\"}]}",
       "missing field `from_table` at line 1 column 48"},
      {"{\"audit\":{\"hidden\":1,\"rows\":2,\"left_full\":3}}",
       "missing field `left_words` at line 1 column 44"},
      {"{\"audit\":[1,2,3]}",
       "invalid length 3, expected struct Audit with 4 elements at line 1 column 16"},
      {"{\"audit\":[1,2,3,4,\n  5]}", "trailing characters at line 2 column 3"},
      {"{\"audit\":[1,2,3,4,]}", "trailing comma at line 1 column 19"},
      {"{\"audit\":true}",
       "invalid type: boolean `true`, expected struct Audit at line 1 column 13"},
      {"{\"audit\":\"x\"}",
       "invalid type: string \"x\", expected struct Audit at line 1 column 12"},
      {"{\"audit\":nulL}", "expected ident at line 1 column 13"},
      {"{\"audit\":[1,\"2\",3,4]}", "invalid type: string \"2\", expected u64 at line 1 column 15"},
      // record rules
      {"{\"id\":\"a\",\"id\":\"b\"}", "duplicate field `id` at line 1 column 14"},
      {"{\"id\":\"a\",\"id\"  : \"b\"}", "duplicate field `id` at line 1 column 16"},
      {"{\"audit\":null,\"audit\":null}", "duplicate field `audit` at line 1 column 21"},
      {"{\"id\":\"a\",\"name\":\"b\",\"created\":\"c\",\"sources\":[],\"tables\":[],"
       "\n\"identifiers\":[]\n}",
       "missing field `ready` at line 3 column 1"},
      {"{\n  \"id\": \"a\",\n  \"name\": \"b\"\n  }", "missing field `created` at line 4 column 3"},
      {"[\"a\",\"b\",\"c\",[],[],[]]",
       "invalid length 6, expected struct Meta with 13 elements at line 1 column 22"},
      {"[]", "invalid length 0, expected struct Meta with 13 elements at line 1 column 2"},
      {"[\"a\",\"b\",\"c\",[],[],[],\"yes\"]",
       "invalid type: string \"yes\", expected a boolean at line 1 column 27"},
      {"[\"a\",\"b\",\"c\",[],[],[],true,[],[],[],null,true,[],1]",
       "trailing characters at line 1 column 50"},
      {"[\"a\",\"b\",\"c\",[],[],[],true,[],[],[],null,true,[], ]",
       "trailing comma at line 1 column 51"},
      {"[\"a\",\"b\",\"c\",[],[],[],true,[],[],[],null,true,[]",
       "EOF while parsing a list at line 1 column 48"},
      {"[\"a\" \"b\"]", "expected `,` or `]` at line 1 column 6"},
      {"[\"a\",]", "trailing comma at line 1 column 6"},
      // skipped values are still checked
      {"{\"x\":[1,]}", "expected value at line 1 column 9"},
      {"{\"x\":{\"a\" 1}}", "expected `:` at line 1 column 11"},
      {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"{\"x\":{\"a\":1 \"b\":2}}", "expected `,` or `}` at line 1 column 13"},
      {"{\"x\":{,}}", "key must be a string at line 1 column 7"},
      {"{\"x\":{\"a\":1,}}", "key must be a string at line 1 column 13"},
      {"{\"x\":-,}", "invalid number at line 1 column 7"},
      {"{\"x\":1.}", "invalid number at line 1 column 8"},
      {"{\"x\":1e}", "invalid number at line 1 column 8"},
      {"{\"x\":01}", "invalid number at line 1 column 7"},
      {"{\"x\":[", "EOF while parsing a list at line 1 column 6"},
      {"{\"x\":{\"a\"", "EOF while parsing an object at line 1 column 9"},
      {"{\"x\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"x\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"{\"x\":\"\\u12G4\"}", "invalid escape at line 1 column 12"},
      {"{\"x\":tx}", "expected ident at line 1 column 7"},
      {"{\"x\":}", "expected value at line 1 column 6"},
  };
  // A refusal from meta_from_json must be a single message with no surrounding context. An input
  // that is wrongly accepted is reported, and the next case still runs.
  for (const Case& c : cases) {
    auto m = meta_from_json(c.text);
    if (m) {
      ADD_FAILURE() << "accepted: " << c.text;
      continue;
    }
    EXPECT_EQ(m.error().chain(), std::vector<std::string>{c.want}) << c.text;
  }
}

// Read failures wrap the system message under reading plus the file path, and the attempt does not
// create the missing folder.
TEST(MetaFileTest, LoadFailuresNameTheFile) {
  TempFolder tmp;
  Path missing = tmp.path() / "missing";
  auto m = load_meta(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().chain(),
            (std::vector<std::string>{"reading " + (missing / "meta.json").string(),
                                      "No such file or directory"}));
  EXPECT_FALSE(std::filesystem::exists(missing));

  Path folder = tmp.path() / "folder";
  std::filesystem::create_directories(folder / "meta.json");
  m = load_meta(folder);
  ASSERT_FALSE(m);
  EXPECT_EQ(
      m.error().chain(),
      (std::vector<std::string>{"reading " + (folder / "meta.json").string(), "Is a directory"}));

  // The whole file is checked for UTF-8 while it is read, so a stray \xff is reported as a read
  // failure rather than with the parser's invalid unicode code point message.
  ASSERT_TRUE(platform::write_file(tmp.path() / "meta.json", "{\"id\": \"\xff\"}"));
  m = load_meta(tmp.path());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().chain(),
            (std::vector<std::string>{"reading " + (tmp.path() / "meta.json").string(),
                                      "stream did not contain valid UTF-8"}));

  // Once the text has been read, a parse failure is reported alone, without the reading context.
  // The position given is that of the closing brace.
  ASSERT_TRUE(platform::write_file(tmp.path() / "meta.json", "{\n  \"id\": \"a\"\n}"));
  m = load_meta(tmp.path());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().chain(), std::vector<std::string>{"missing field `name` at line 3 column 1"});
}

// Only a regular file of at most 64 MiB is read: a FIFO is refused without
// waiting for a writer, and a larger file without reading it.
TEST(MetaFileTest, LoadRefusesWhatIsNoRegularFileOrTooLarge) {
  TempFolder tmp;
  const Path meta = tmp.path() / "meta.json";
  {
    // The FIFO occupies the meta.json path only within this block.
    testing::Fifo fifo(meta);
    auto m = load_meta(tmp.path());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().chain(),
              (std::vector<std::string>{"reading " + meta.string(), "not a regular file"}));
  }
  // The path is cleared and recreated as an empty regular file, so its size alone can trip the
  // limit.
  std::filesystem::remove(meta);
  ASSERT_TRUE(platform::write_file(meta, ""));
  // 64 shifted left by 20 is 67108864 bytes, or 64 MiB, so the file is exactly one byte over the
  // limit.
  std::filesystem::resize_file(meta, (uint64_t{64} << 20) + 1);  // sparse: no disk taken
  auto m = load_meta(tmp.path());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().chain(),
            (std::vector<std::string>{"reading " + meta.string(), "File too large"}));
}

// Saving does not create the target folder, and its failure carries only the system message, with
// no context around it.
TEST(MetaFileTest, SaveNeedsTheFolder) {
  TempFolder tmp;
  Path missing = tmp.path() / "missing";
  auto ok = save_meta(missing, sample_meta());
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().chain(), std::vector<std::string>{"No such file or directory"});
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The save writes meta.json.tmp first and then renames it over meta.json, so the rename step can
// fail on its own.
TEST(MetaFileTest, FailedRenameKeepsOldFile) {
  TempFolder tmp;
  Meta old = sample_meta();
  ASSERT_TRUE(save_meta(tmp.path(), old));
  // A folder in place of meta.json cannot be replaced by the rename.
  Path other = tmp.path() / "other";
  // The nested x keeps the meta.json folder non-empty.
  std::filesystem::create_directories(other / "meta.json" / "x");
  auto ok = save_meta(other, old);
  ASSERT_FALSE(ok);
  // The rename failure is a single-level error with no causes.
  EXPECT_EQ(ok.error().causes().size(), 0u);
  // After the failed rename, the temporary file stays in place and the existing meta.json folder
  // is untouched.
  EXPECT_TRUE(std::filesystem::is_regular_file(other / "meta.json.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(other / "meta.json"));
}

// Both ends of a link must name a listed table that has the named column. Names match
// case-sensitively, and a link may point from a table to itself.
TEST(LinkTest, BothEndsMustBeListed) {
  const std::vector<TableInfo> tables = {{"mail", 3, {"id", "from"}},
                                         {"mail_recipients", 5, {"mail_id", "to"}}};
  struct Case {
    Link link;
    bool want;
  };
  // In the mail.to row, to exists only in mail_recipients, so a column must belong to its own
  // end's table. In the row ending mail_recipients.id, that table has no id column.
  const Case cases[] = {
      {{"mail", "id", "mail_recipients", "mail_id"}, true},
      {{"mail_recipients", "mail_id", "mail", "id"}, true},
      {{"mail", "id", "mail", "from"}, true},
      {{"mail", "id", "documents", "mail_id"}, false},
      {{"documents", "id", "mail_recipients", "mail_id"}, false},
      {{"mail", "to", "mail_recipients", "mail_id"}, false},
      {{"mail", "id", "mail_recipients", "id"}, false},
      {{"Mail", "id", "mail_recipients", "mail_id"}, false},
      {{"mail", "ID", "mail_recipients", "mail_id"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_ends_exist(tables, c.link), c.want)
        << c.link.table << "." << c.link.key << " <- " << c.link.from_table << "."
        << c.link.from_key;
  }
  // With no tables listed, no link can pass.
  EXPECT_FALSE(link_ends_exist({}, cases[0].link));
}

}  // namespace
}  // namespace kivo::store
