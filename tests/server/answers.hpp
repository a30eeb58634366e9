// Readable test output for the tools' answers.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "server/data_server.hpp"

namespace kivo::server {

inline void PrintTo(const CallToolResult& r, std::ostream* os) {
  *os << (r.is_error ? "error answer " : "answer ") << ::testing::PrintToString(r.text);
}

inline void PrintTo(const RpcError& e, std::ostream* os) {
  *os << "RpcError " << e.code << " " << ::testing::PrintToString(e.message);
}

}  // namespace kivo::server
