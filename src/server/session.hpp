// One MCP connection over a pair of file descriptors: the initialize
// handshake, then one task per request (tool calls on the runtime's blocking
// pool, so that slow tools never take every worker; the rest on the
// workers), each answer written as one whole line as soon as its request finishes. Returns once
// input has ended (or a line ended the connection) and every request taken
// has been answered; fails only when the handshake fails.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/runtime.hpp"
#include "server/data_server.hpp"
#include "server/protocol.hpp"

namespace kivo::server {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
// The answer to a request whose handling failed internally; it quotes no data.
inline constexpr std::string_view kInternalFailure = "internal failure in the tool";

// The InitializeResult: identity, capabilities and instructions, with
// protocolVersion kProtocolVersion.
json::Record server_info();

// The answer to one request of a known kind.
Answer handle_request(const Message& request, DataServer& server);

Result<> serve(int in_fd, int out_fd, DataServer& server, platform::Runtime& runtime);

}  // namespace kivo::server
