// The tools data_query and data_schema.
#pragma once

#include "server/data_server.hpp"

namespace kivo::server {

ToolAnswer data_query(DataServer& server, const QueryParams& params);
ToolAnswer data_schema(DataServer& server, const DatasetParams& params);

}  // namespace kivo::server
