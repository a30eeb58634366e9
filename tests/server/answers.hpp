// Shared by the tests of the server's tools: readable test output for the
// tools' answers, the answers a test expects, and the dataset builders by
// their short names.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "server/data_server.hpp"
#include "support/dataset_fixture.hpp"

namespace kivo::server {

using testing::FixtureDataset;
using testing::FixtureTable;
using testing::FixtureVault;

inline void PrintTo(const CallToolResult& r, std::ostream* os) {
  *os << (r.is_error ? "error answer " : "answer ") << ::testing::PrintToString(r.text);
}

inline void PrintTo(const RpcError& e, std::ostream* os) {
  *os << "RpcError " << e.code << " " << ::testing::PrintToString(e.message);
}

// A tool's text, its text flagged as an error, and a failure answered as a
// JSON-RPC error.
inline ToolAnswer answer(std::string_view text) {
  return CallToolResult{std::string(text), false};
}
inline ToolAnswer error_answer(std::string_view text) {
  return CallToolResult{std::string(text), true};
}
inline ToolAnswer rpc_error(std::string_view message) {
  return RpcError{kInternalError, std::string(message)};
}

}  // namespace kivo::server
