/*
 * Tests opening the ONNX Runtime library: the version check, the checks made on libraries built to
 * fail them, and the rule that the first load in a process decides every later one. open_runtime
 * opens and checks one library on each call. load_runtime keeps its first outcome for the process,
 * which is why the failing first load is tested in a death test's fresh process.
 */
#include "detect/onnx_runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kivo::detect::onnx {
namespace {

const std::filesystem::path kFakes = KIVO_FAKE_ONNXRUNTIME_DIR;

TEST(OnnxRuntimeTest, VersionGate) {
  struct Case {
    std::string version;
    bool accepted;
  };
  // Only major version 1 with a minor version of 17 or more passes. The cases reject "1" and any
  // part holding a non-digit, while "1.170" passes as minor 170.
  const Case cases[] = {{"1.16.3", false}, {"1.17.0", true},   {"1.28.3", true},  {"1.30.0", true},
                        {"2.5.0", false},  {"1.x.0", false},   {"1", false},      {"", false},
                        {"1.170", true},   {"1.-17.0", false}, {"1.17a.0", false}};
  for (const Case& c : cases) {
    auto checked = check_version(c.version, "lib.so");
    EXPECT_EQ(checked.has_value(), c.accepted) << c.version;
  }
  EXPECT_EQ(check_version("1.16.3", "/x/lib.so").error().message(),
            "/x/lib.so is ONNX Runtime 1.16.3; release 1.17 or later is needed");
}

// Libraries made by the build to stand in for the runtime.
TEST(OnnxRuntimeTest, OpeningChecksTheLibrary) {
  struct Case {
    std::string file;
    std::string message;  // empty: opened
  };
  const std::string dir = kFakes.string() + "/";
  const Case cases[] = {
      {"libonnxruntime-1.16.3.so",
       dir + "libonnxruntime-1.16.3.so is ONNX Runtime 1.16.3; release 1.17 or later is needed"},
      {"libonnxruntime-1.17.0.so", ""},
      {"libonnxruntime-1.28.3.so", ""},
      {"libonnxruntime-wrong-table.so", dir + "libonnxruntime-wrong-table.so: the ONNX Runtime "
                                              "function table does not answer as declared"},
      {"libonnxruntime-no-table.so",
       dir + "libonnxruntime-no-table.so does not offer version 17 of the ONNX Runtime interface"},
      {"libonnxruntime-no-base.so",
       dir + "libonnxruntime-no-base.so does not export `OrtGetApiBase`"},
  };
  for (const Case& c : cases) {
    // Each fake fails a different check: the version, the function table's answer, interface
    // version 17, or the exported entry point.
    auto opened = open_runtime(kFakes / c.file);
    if (c.message.empty()) {
      EXPECT_TRUE(opened) << c.file << ": " << opened.error().message();
    } else {
      ASSERT_FALSE(opened) << c.file;
      EXPECT_EQ(opened.error().message(), c.message);
    }
  }
  // A path that cannot be opened reports the loader's reason after the quoted path.
  auto missing = open_runtime(kFakes / "missing.so");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().message().starts_with("failed to load from `" + dir + "missing.so`: "))
      << missing.error().message();
  EXPECT_TRUE(open_runtime(KIVO_ONNXRUNTIME));
}

// The first load of a process decides for all later ones; in the test process
// itself the real library is the first (see model_test.cpp).
TEST(OnnxRuntimeTest, FirstLoadOutcomeIsKept) {
  ASSERT_TRUE(load_runtime(KIVO_ONNXRUNTIME));
  // Once the real library has loaded, loads naming a missing or too-old library still succeed.
  EXPECT_TRUE(load_runtime(kFakes / "missing.so"));
  EXPECT_TRUE(load_runtime(kFakes / "libonnxruntime-1.16.3.so"));
}

TEST(OnnxRuntimeDeathTest, FailedFirstLoadIsKept) {
  // A fresh process, whatever this one has loaded already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block's result reaches the parent only through its exit code, which is 0 when both
  // messages match.
  EXPECT_EXIT(
      {
        std::string dir = kFakes.string() + "/";
        auto first = load_runtime(kFakes / "libonnxruntime-1.16.3.so");
        std::string cause =
            dir +
            "libonnxruntime-1.16.3.so is ONNX Runtime 1.16.3; release 1.17 or later is needed";
        bool ok = !first && first.error().message() == "cannot load ONNX Runtime from " + dir +
                                                           "libonnxruntime-1.16.3.so: " + cause;
        // A later call names its own path and the first failure, without a new attempt.
        auto second = load_runtime(KIVO_ONNXRUNTIME);
        ok = ok && !second &&
             second.error().message() ==
                 std::string("cannot load ONNX Runtime from ") + KIVO_ONNXRUNTIME + ": " + cause;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kivo::detect::onnx
