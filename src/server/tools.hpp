// The tool table: the five tools as tools/list shows them (name, description,
// input schema) and their routes, which decode a call's arguments into the
// tool's parameter record and run the tool body. Built once, never changed,
// read by every request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "server/data_server.hpp"

namespace kivo::server {

// A route: the call's arguments (an object; {} when the call has none) and
// the server, to the tool's answer.
using Route = std::function<ToolAnswer(const json::Value& arguments, DataServer& server)>;

struct Tool {
  std::string name;
  std::string description;
  json::Record input_schema;
  Route route;
};

struct ToolTable {
  explicit ToolTable(std::vector<Tool> tools);

  // Exact, case-sensitive lookup; nullptr when there is no such tool.
  const Tool* find(std::string_view name) const;
  // The tools/list result: {"tools":[{name, description, inputSchema}...]}.
  const json::Record& list() const { return list_; }

 private:
  std::vector<Tool> tools_;
  json::Record list_;
};

// The five tools of the gateway, in the order they are defined.
std::shared_ptr<const ToolTable> tool_router();

// Decodes a call's arguments into a parameter record: members are taken in
// byte-wise key order; the first field holding no string fails at once, then
// the first field, in declaration order, that received no value. The error
// is -32602 "failed to deserialize parameters: ...".
template <class Params>
std::variant<Params, RpcError> decode_params(const json::Value& arguments);

// The draft-07 input schema of a parameter record, keys sorted byte-wise.
template <class Params>
json::Record input_schema();

}  // namespace kivo::server
