/*
 * Checks the JSON writer and Reader. It covers compact and pretty output for Value and Record, the
 * mending of invalid UTF-8, the nesting limit, scalars and null, and records given as arrays or
 * objects, with the messages and positions of their errors.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kivo::json {
namespace {

// A Value object writes its keys sorted, while a Record keeps the order in which they were set.
TEST(JsonTextTest, ValuesSortKeysRecordsKeepThem) {
  Value value = Value::object();
  value["b"] = 1;
  value["a"] = Value::array();
  Record record = Record::object();
  record["b"] = 1;
  record["a"] = Record::object();
  EXPECT_EQ(compact(value), "{\"a\":[],\"b\":1}");
  EXPECT_EQ(compact(record), "{\"b\":1,\"a\":{}}");
  EXPECT_EQ(pretty(value), "{\n  \"a\": [],\n  \"b\": 1\n}");
  EXPECT_EQ(pretty(record), "{\n  \"b\": 1,\n  \"a\": {}\n}");
}

TEST(JsonTextTest, InvalidUtf8IsReplacedNotThrown) {
  Value value = std::string(
      "a\xff"
      "b\xc3");
  EXPECT_EQ(compact(value),
            "\"a\xef\xbf\xbd"
            "b\xef\xbf\xbd\"");
  EXPECT_EQ(pretty(Record(std::string("\x1f\x7f"))), "\"\\u001f\x7f\"");
}

// Lists of lists, read as deep as they go.
ReadResult<> read_nested(Reader& reader) {
  // Recurses once per opening bracket, so the depth reached equals the number of leading brackets.
  return reader.read_list([&] { return read_nested(reader); });
}

// 127 levels pass. At 200 the reader stops at column 128, the 128th bracket, so 127 is the deepest
// nesting accepted.
TEST(JsonReaderTest, LimitsNesting) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  Reader shallow(ok);
  auto read = read_nested(shallow);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(shallow.finish());

  std::string deep = std::string(200, '[') + std::string(200, ']');
  Reader reader(deep);
  read = read_nested(reader);
  ASSERT_FALSE(read);
  EXPECT_EQ(reader.to_error(read.error()).message(),
            "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReaderTest, ReadsScalarsAndNull) {
  // The largest uint64 value must read without overflow, and the trailing 1 is reached only after
  // read_null finds a non-null value there.
  Reader reader(" [\"x\", 18446744073709551615, false, null, 1]\n");
  std::string s;
  uint64_t n = 0;
  bool b = true;
  int index = 0;
  auto read = reader.read_list([&]() -> ReadResult<> {
    switch (index++) {
      case 0:
        return reader.read_string(s);
      case 1:
        return reader.read_u64(n);
      case 2:
        return reader.read_bool(b);
      default: {
        auto null = reader.read_null();
        if (!null) return std::unexpected(null.error());
        // True means a null was consumed; false leaves the next value in place for the number read
        // that follows.
        if (*null) return {};
        return reader.read_u64(n);
      }
    }
  });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(reader.finish());
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(b);
  // There are five elements, so the lambda ran five times. n is 1 because the null left it alone
  // and the fifth element overwrote the maximum.
  EXPECT_EQ(index, 5);
}

TEST(JsonReaderTest, RequiredFieldAfterOptionalOne) {
  // Each field is a name and whether it is required; b is optional and sits between the required a
  // and c.
  static constexpr Reader::Field kFields[] = {{"a", true}, {"b", false}, {"c", true}};
  struct Case {
    std::string text;
    std::string want;  // empty: accepted
  };
  // An array must supply every field by position, while an object may leave out the optional b and
  // list fields in any order.
  const Case cases[] = {
      {"[\"x\", \"y\", \"z\"]", ""},
      {"{\"c\": \"z\", \"a\": \"x\"}", ""},
      {"[\"x\"]", "invalid length 2, expected struct R with 3 elements at line 1 column 5"},
      {"{\"a\": \"x\"}", "missing field `c` at line 1 column 10"},
  };
  for (const Case& c : cases) {
    Reader reader(c.text);
    std::string values[3];
    auto read =
        reader.read_record("R", kFields, [&](size_t i) { return reader.read_string(values[i]); });
    if (c.want.empty()) {
      EXPECT_TRUE(read) << c.text;
      EXPECT_EQ(values[0], "x");
      EXPECT_EQ(values[2], "z");
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(reader.to_error(read.error()).message(), c.want);
    }
  }
}

}  // namespace
}  // namespace kivo::json
