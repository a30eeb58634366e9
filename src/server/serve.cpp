#include "server/serve.hpp"

#include <unistd.h>

#include <csignal>

#include "server/data_server.hpp"
#include "server/session.hpp"
#include "server/tools.hpp"

namespace kivo::server {

Result<> serve_stdio(platform::Runtime& runtime) {
  // A client that stops reading must turn writes into errors, not end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  DataServer server;
  server.tools = tool_router();
  return serve(STDIN_FILENO, STDOUT_FILENO, server, runtime);
}

}  // namespace kivo::server
