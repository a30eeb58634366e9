// The tools data_sources, data_similar and data_export.
#pragma once

#include "server/data_server.hpp"

namespace kivo::server {

ToolAnswer data_sources();
ToolAnswer data_similar(DataServer& server, const SimilarParams& params);
ToolAnswer data_export(DataServer& server, const ExportParams& params);

}  // namespace kivo::server
