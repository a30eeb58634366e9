// Server mode: MCP over standard input and output.
#pragma once

#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kivo::server {

// Builds the tool table and the DataServer, runs the initialize handshake and
// then serves requests on the runtime's workers until the connection ends.
// Fails only when the handshake fails (its message is the error's).
Result<> serve_stdio(platform::Runtime& runtime);

}  // namespace kivo::server
