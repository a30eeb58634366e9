/*
 * Builds the gateway's tool table. Each parameter record lists its fields once in a Record
 * specialization, and both the argument decoder and the JSON input schema are derived from that
 * list, so they always name the same fields. tool() pairs a name and description with that schema
 * and a Route that decodes the arguments before running the body. tool_router gathers the tools
 * into a ToolTable that is never changed, whose constructor prepares the tools/list answer once.
 */
#include "server/tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "server/lookup_tools.hpp"
#include "server/query_tools.hpp"

namespace kivo::server {

namespace {

template <class Params>
struct Field {
  std::string_view name;
  std::string_view description;
  // decode_params writes the decoded string through this member pointer, so every field of a
  // record must be a std::string member.
  std::string Params::*member;
};

constexpr std::string_view kDatasetField = "Dataset id from data_sources.";

// Each parameter record's name and fields, in declaration order.
template <class Params>
struct Record;

template <>
struct Record<DatasetParams> {
  static constexpr std::string_view kTitle = "DatasetParams";
  static constexpr std::array<Field<DatasetParams>, 1> kFields = {{
      {"dataset", kDatasetField, &DatasetParams::dataset},
  }};
};

template <>
struct Record<QueryParams> {
  static constexpr std::string_view kTitle = "QueryParams";
  static constexpr std::array<Field<QueryParams>, 2> kFields = {{
      {"dataset", kDatasetField, &QueryParams::dataset},
      {"sql", "One SQLite SELECT query.", &QueryParams::sql},
  }};
};

template <>
struct Record<SimilarParams> {
  static constexpr std::string_view kTitle = "SimilarParams";
  static constexpr std::array<Field<SimilarParams>, 3> kFields = {{
      {"dataset", kDatasetField, &SimilarParams::dataset},
      {"column", "The column to search, e.g. \"surname\" or \"customers.Name\".",
       &SimilarParams::column},
      {"text",
       "The text the user gave (e.g. a name, possibly misspelled), or a token such as name_14.",
       &SimilarParams::text},
  }};
};

template <>
struct Record<ExportParams> {
  static constexpr std::string_view kTitle = "ExportParams";
  static constexpr std::array<Field<ExportParams>, 3> kFields = {{
      {"dataset", kDatasetField, &ExportParams::dataset},
      {"sql", "One SQLite SELECT query whose full result the user needs with real values.",
       &ExportParams::sql},
      {"title", "A short title for the file, e.g. \"overdue customers September\".",
       &ExportParams::title},
  }};
};

// How the decoder names a value of the wrong type.
std::string describe_value(const json::Value& value) {
  // For example, 3 gives "integer `3`", true gives "boolean `true`", and "x" gives "string \"x\"".
  // Every type not listed, an object included, falls to "map".
  switch (value.type()) {
    case json::Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case json::Value::value_t::number_float:
      return fmt::format("floating point `{}`", json::float_text(value.get<double>()));
    case json::Value::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::string:
      return fmt::format("string {}", json::compact(value));
    case json::Value::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

RpcError invalid_params(std::string_view reason) {
  return {kInvalidParams, fmt::format("failed to deserialize parameters: {}", reason)};
}

// A route that decodes the record and runs `body` with it.
template <class Params>
Route route_to(ToolAnswer (*body)(DataServer&, const Params&)) {
  // The function pointer is captured by value. A decoding error becomes the tool's answer and the
  // body never runs.
  return [body](const json::Value& arguments, DataServer& server) -> ToolAnswer {
    auto params = decode_params<Params>(arguments);
    if (auto* error = std::get_if<RpcError>(&params)) return *error;
    return body(server, std::get<Params>(params));
  };
}

template <class Params>
Tool tool(std::string name, std::string description,
          ToolAnswer (*body)(DataServer&, const Params&)) {
  // The schema is computed here, once per tool, not on each call.
  return {std::move(name), std::move(description), input_schema<Params>(), route_to(body)};
}

}  // namespace

template <class Params>
std::variant<Params, RpcError> decode_params(const json::Value& arguments) {
  constexpr auto& fields = Record<Params>::kFields;
  Params params;
  // given[i] records whether fields[i] received a value; it is zero-initialised, so every field
  // starts out missing.
  std::array<bool, fields.size()> given{};
  if (arguments.is_object()) {
    // The object's own order is byte-wise by key.
    for (const auto& [key, value] : arguments.items()) {
      auto field =
          std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.name == key; });
      // Keys that name no field are ignored rather than refused.
      if (field == fields.end()) continue;
      // Members are taken in key order, so {"sql":2,"dataset":1} reports "invalid type: integer
      // `1`, expected a string", because "dataset" sorts before "sql".
      if (!value.is_string()) {
        return invalid_params(
            fmt::format("invalid type: {}, expected a string", describe_value(value)));
      }
      params.*(field->member) = value.template get<std::string>();
      given[field - fields.begin()] = true;
    }
  }
  // This runs only after every member has been taken, so {"sql":"x"} for QueryParams fails with
  // "missing field `dataset`".
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!given[i]) return invalid_params(fmt::format("missing field `{}`", fields[i].name));
  }
  return params;
}

template <class Params>
json::Record input_schema() {
  constexpr auto& fields = Record<Params>::kFields;
  std::array<const Field<Params>*, fields.size()> sorted;
  for (size_t i = 0; i < fields.size(); ++i) sorted[i] = &fields[i];
  // Properties are inserted in byte order of their names while required keeps declaration order.
  // For SimilarParams the properties come out as column, dataset, text, and required stays
  // dataset, column, text.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  json::Record properties = json::Record::object();
  for (const auto* field : sorted) {
    properties[std::string(field->name)] = {{"description", field->description},
                                            {"type", "string"}};
  }
  json::Record required = json::Record::array();
  for (const auto& field : fields) required.push_back(field.name);
  json::Record schema;
  // The top-level keys are assigned in byte order ("$" sorts before the letters): $schema,
  // properties, required, title, type.
  schema["$schema"] = "http://json-schema.org/draft-07/schema#";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  schema["title"] = Record<Params>::kTitle;
  schema["type"] = "object";
  return schema;
}

// The templates are defined only in this file, so each record gets an explicit instantiation here;
// a record without its line here has no decoder or schema to link against.
#define KIVO_PARAMS_RECORD(Params)                                                             \
  template std::variant<Params, RpcError> decode_params<Params>(const json::Value& arguments); \
  template json::Record input_schema<Params>();
KIVO_PARAMS_RECORD(DatasetParams)
KIVO_PARAMS_RECORD(QueryParams)
KIVO_PARAMS_RECORD(SimilarParams)
KIVO_PARAMS_RECORD(ExportParams)
#undef KIVO_PARAMS_RECORD

ToolTable::ToolTable(std::vector<Tool> tools) : tools_(std::move(tools)) {
  // The tools/list answer is built once, in the order of tools_, and list() hands out this same
  // object on every request.
  json::Record entries = json::Record::array();
  for (const Tool& t : tools_) {
    json::Record entry;
    entry["name"] = t.name;
    entry["description"] = t.description;
    entry["inputSchema"] = t.input_schema;
    entries.push_back(std::move(entry));
  }
  list_["tools"] = std::move(entries);
}

const Tool* ToolTable::find(std::string_view name) const {
  // The search is linear and the first tool with the name wins, so a duplicate name would never be
  // reached.
  for (const Tool& t : tools_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::shared_ptr<const ToolTable> tool_router() {
  std::vector<Tool> tools;
  // The order of the push_back calls is the order tools/list shows. This schema is written by
  // hand: no Record, no required fields, and an empty properties object.
  tools.push_back({"data_sources",
                   "List the datasets the user has prepared in Kivo: tables, row counts, and "
                   "which columns are pseudonymized.",
                   {{"properties", json::Record::object()}, {"type", "object"}},
                   // The tool takes no arguments and ignores whatever comes.
                   [](const json::Value&, DataServer&) { return data_sources(); }});
  tools.push_back(tool<DatasetParams>(
      "data_schema",
      "Schema of a dataset (SQLite CREATE statements) with a few sample rows; identifier "
      "columns show tokens.",
      data_schema));
  tools.push_back(tool<QueryParams>(
      "data_query",
      "Run one SQLite SELECT on a dataset. Shows up to 20 rows; identifier columns show tokens. "
      "Compare identifier columns with the exact values the user gave.",
      data_query));
  tools.push_back(tool<SimilarParams>(
      "data_similar",
      "Values of a column that look like the given text or token (typos, other spellings, "
      "possible duplicates). Compared on the user's computer; in a protected dataset only "
      "tokens come back, each with a similarity score from 0 to 1 and its row count.",
      data_similar));
  tools.push_back(tool<ExportParams>(
      "data_export",
      "Write the full result of one SQLite SELECT, with real values instead of tokens, to a CSV "
      "file on the user's computer. You get the file name and row count, not the values.",
      data_export));
  // The table is shared as const, so requests only ever read it.
  return std::make_shared<const ToolTable>(std::move(tools));
}

}  // namespace kivo::server
