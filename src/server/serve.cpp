#include "server/serve.hpp"

#include "platform/io.hpp"
#include "server/data_server.hpp"
#include "server/session.hpp"
#include "server/tools.hpp"

namespace kivo::server {

Result<> serve_stdio(platform::Runtime& runtime) {
  DataServer server;
  server.tools = tool_router();
  return serve(platform::kStandardInput, platform::kStandardOutput, server, runtime);
}

}  // namespace kivo::server
