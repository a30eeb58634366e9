/*
 * Tests the server's parameter decoding and its tool table. decode_params turns a parsed JSON
 * object into a typed parameter record, or into an RpcError whose message names one faulty field
 * in a fixed wording. tool_router builds the table that tools are looked up in by name.
 */
#include "server/tools.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kivo::server {
namespace {

// Decodes the text as QueryParams and returns the error's message, or "decoded" on success, so
// each case compares against a single string. Every failure must also carry the code -32602.
std::string decode_error(const std::string& arguments) {
  auto decoded = decode_params<QueryParams>(json::Value::parse(arguments));
  if (auto* error = std::get_if<RpcError>(&decoded)) {
    EXPECT_EQ(error->code, -32602);
    return error->message;
  }
  return "decoded";
}

TEST(DecodeParamsTest, NamesTheFirstFault) {
  struct Case {
    std::string arguments;
    std::string want;
  };
  const std::string prefix = "failed to deserialize parameters: ";
  // A limit of [{}] still decodes. Numbers are echoed in a normalized form: 1e3 comes back as
  // `1000.0`, -0.0 keeps its sign, and 1e-7 stays in exponent form.
  const Case cases[] = {
      {R"({"dataset":"d","sql":"s"})", "decoded"},
      {R"({"dataset":"d","sql":"s","limit":[{}]})", "decoded"},
      {R"({})", prefix + "missing field `dataset`"},
      {R"({"sql":"s"})", prefix + "missing field `dataset`"},
      {R"({"sql":5})", prefix + "invalid type: integer `5`, expected a string"},
      {R"({"dataset":-7})", prefix + "invalid type: integer `-7`, expected a string"},
      {R"({"dataset":18446744073709551615})",
       prefix + "invalid type: integer `18446744073709551615`, expected a string"},
      {R"({"dataset":1.5})", prefix + "invalid type: floating point `1.5`, expected a string"},
      {R"({"dataset":-0.0})", prefix + "invalid type: floating point `-0.0`, expected a string"},
      {R"({"dataset":1e3})", prefix + "invalid type: floating point `1000.0`, expected a string"},
      {R"({"dataset":1e-7})", prefix + "invalid type: floating point `1e-7`, expected a string"},
      {R"({"dataset":1e23})", prefix + "invalid type: floating point `1e23`, expected a string"},
      {R"({"dataset":0.1})", prefix + "invalid type: floating point `0.1`, expected a string"},
      {R"({"dataset":false})", prefix + "invalid type: boolean `false`, expected a string"},
      {R"({"dataset":null})", prefix + "invalid type: null, expected a string"},
      {R"({"dataset":["d"]})", prefix + "invalid type: sequence, expected a string"},
      {R"({"dataset":{"d":1}})", prefix + "invalid type: map, expected a string"},
      // The walk is in byte order of the keys, whatever order they came in.
      {R"({"sql":null,"dataset":7})", prefix + "invalid type: integer `7`, expected a string"},
      {R"({"sql":null,"dataset":"d"})", prefix + "invalid type: null, expected a string"},
  };
  // Tags any failed expectation with the JSON text of its case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(decode_error(c.arguments), c.want);
  }
}

// Keys arrive in any order, and the unknown key "x" is ignored. The empty column stays empty, and
// the escaped quotes and the non-ASCII letter come through as plain decoded text.
TEST(DecodeParamsTest, FillsTheRecordUnchanged) {
  auto decoded = decode_params<SimilarParams>(
      json::Value::parse(R"({"text":"Jöns \"J\"","column":"","dataset":"shop-1","x":1})"));
  ASSERT_TRUE(std::holds_alternative<SimilarParams>(decoded));
  const auto& params = std::get<SimilarParams>(decoded);
  EXPECT_EQ(params.dataset, "shop-1");
  EXPECT_EQ(params.column, "");
  EXPECT_EQ(params.text, "Jöns \"J\"");

  auto missing = decode_params<SimilarParams>(json::Value::parse(R"({"text":"x","column":"c"})"));
  ASSERT_TRUE(std::holds_alternative<RpcError>(missing));
  EXPECT_EQ(std::get<RpcError>(missing).message,
            "failed to deserialize parameters: missing field `dataset`");
}

// Lookup is exact: a different case, a trailing space or an empty name all miss. The listing holds
// five tools.
TEST(ToolTableTest, FindsToolsByExactName) {
  auto table = tool_router();
  EXPECT_NE(table->find("data_query"), nullptr);
  EXPECT_EQ(table->find("Data_query"), nullptr);
  EXPECT_EQ(table->find("data_query "), nullptr);
  EXPECT_EQ(table->find(""), nullptr);
  EXPECT_EQ(table->list()["tools"].size(), 5u);
}

}  // namespace
}  // namespace kivo::server
