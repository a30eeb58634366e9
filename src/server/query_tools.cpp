#include "server/query_tools.hpp"

namespace kivo::server {

ToolAnswer data_query(DataServer&, const QueryParams&) {
  return CallToolResult{"This tool is not available yet.", true};
}

ToolAnswer data_schema(DataServer&, const DatasetParams&) {
  return CallToolResult{"This tool is not available yet.", true};
}

}  // namespace kivo::server
