// The test binary is one process: SQLite's process setting is made once,
// before main and so before any test opens a database, as the program makes
// it at start. A write to a child that stopped reading is an error here too,
// not the end of the test binary. The umask is left alone: tests of the
// program's private files must not pass on an inherited one.
#include <gtest/gtest.h>

#include <csignal>

#include "base/sqlite.hpp"

namespace {

const bool configured = (kivo::sql::configure_process(), std::signal(SIGPIPE, SIG_IGN), true);

// Death tests run in a freshly started process: a test that loaded the model
// runtime leaves its threads behind, and a child forked from a threaded
// process can hang. The flag is set once the tests start, when GoogleTest's
// own flags exist (setting it before main could run before their
// construction); GoogleTest owns the environment.
class DeathTestsInFreshProcess : public testing::Environment {
 public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

testing::Environment* const death_tests =
    testing::AddGlobalTestEnvironment(new DeathTestsInFreshProcess);

}  // namespace
