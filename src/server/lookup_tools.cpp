#include "server/lookup_tools.hpp"

namespace kivo::server {

ToolAnswer data_sources() {
  return CallToolResult{"This tool is not available yet.", true};
}

ToolAnswer data_similar(DataServer&, const SimilarParams&) {
  return CallToolResult{"This tool is not available yet.", true};
}

ToolAnswer data_export(DataServer&, const ExportParams&) {
  return CallToolResult{"This tool is not available yet.", true};
}

}  // namespace kivo::server
