// The test binary is one process: SQLite's process setting is made once,
// before main and so before any test opens a database, as the program makes
// it at start.
#include "base/sqlite.hpp"

namespace {

const bool configured = (kivo::sql::configure_process(), true);

}  // namespace
