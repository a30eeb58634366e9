// The test binary is one process: SQLite's process setting is made once,
// before main and so before any test opens a database, as the program makes
// it at start. A write to a child that stopped reading is an error here too,
// not the end of the test binary. The umask is left alone: tests of the
// program's private files must not pass on an inherited one.
#include <csignal>

#include "base/sqlite.hpp"

namespace {

const bool configured = (kivo::sql::configure_process(), std::signal(SIGPIPE, SIG_IGN), true);

}  // namespace
