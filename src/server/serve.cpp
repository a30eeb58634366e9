#include "server/serve.hpp"

#include "platform/io.hpp"
#include "platform/system.hpp"
#include "server/data_server.hpp"
#include "server/session.hpp"
#include "server/tools.hpp"
#include "store/query_process.hpp"

namespace kivo::server {

Result<> serve_stdio(platform::Runtime& runtime) {
  // Statements run in processes of this program, which can be stopped at
  // their deadline; without its own path the program runs them itself.
  store::set_query_program(platform::executable_path());
  DataServer server;
  server.tools = tool_router();
  return serve(platform::kStandardInput, platform::kStandardOutput, server, runtime);
}

}  // namespace kivo::server
