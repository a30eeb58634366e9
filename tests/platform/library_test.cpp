/*
 * Checks the dynamic-library wrapper: mapping a library name to this platform's file name, opening
 * by path, the loader's error texts, symbol lookup, and keeping a library loaded for the process.
 * still_loaded asks the loader directly, without loading anything, whether a library is held.
 */
#include "platform/library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/pdf_files.hpp"
#include "support/scratch.hpp"

namespace kivo::platform {
namespace {

TEST(LibraryTest, MapsSystemNamesToThisPlatform) {
  // A name ending in .dll becomes lib plus the stem plus .so.
  EXPECT_EQ(library_file_name("pdfium.dll"), "libpdfium.so");
  EXPECT_EQ(library_file_name("onnxruntime.dll"), "libonnxruntime.so");
}

TEST(LibraryTest, MissingFileIsTheLoadersMessage) {
  auto library = Library::open("/nonexistent/folder/libpdfium.so");
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().message(),
            "/nonexistent/folder/libpdfium.so: cannot open shared object file: No such file or "
            "directory");
}

TEST(LibraryTest, EmptyPathIsNotTheProgramItself) {
  // An empty path fails with the missing-file text rather than opening anything.
  auto library = Library::open("");
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().message(), "No such file or directory");
}

TEST(LibraryTest, BareNameIsAFileInTheWorkingFolderNotASearch) {
  // libc is found by a search under its bare name, never as ./libc.so.6.
  auto library = Library::open("libc.so.6");
  ASSERT_FALSE(library);
  EXPECT_NE(library.error().message().find("./libc.so.6"), std::string::npos)
      << library.error().message();
}

TEST(LibraryTest, FileThatIsNoLibraryFails) {
  kivo::testing::TempFolder folder;
  Path file = folder.path() / "not-a-library.so";
  ASSERT_TRUE(write_file(file, "not a library"));
  auto library = Library::open(file);
  EXPECT_FALSE(library);
}

TEST(LibraryTest, ResolvesFunctionsAndReportsMissingOnes) {
  auto library = Library::open("/lib/x86_64-linux-gnu/libm.so.6");
  // The test is skipped where libm is not at this path.
  if (!library) GTEST_SKIP() << library.error().message();
  auto cosine = library->function<double (*)(double)>("cos");
  ASSERT_TRUE(cosine);
  EXPECT_EQ((*cosine)(0.0), 1.0);
  auto missing = library->symbol("kivo_no_such_symbol");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("kivo_no_such_symbol"), std::string::npos);
}

TEST(LibraryTest, PathWithAnEmbeddedNulIsRefused) {
  // The explicit length keeps the NUL and the bytes after it, which a C path would silently cut.
  auto library = Library::open(std::string("/lib/x86_64-linux-gnu/libm.so.6\0x", 34));
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().message(), "Invalid argument");
}

// Whether the loader still holds the library at `path`, without loading it.
bool still_loaded(const Path& path) {
  // RTLD_NOLOAD gives a handle only if the library is already loaded; dlclose then drops the
  // reference this call added.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

TEST(LibraryTest, KeptLibraryOutlivesItsObject) {
  // The PDF engine beside the executable under test: a library that nothing
  // else in this process loads.
  Path path = kivo::testing::pdf_engine();
  {
    auto library = Library::open(path);
    ASSERT_TRUE(library) << library.error().message();
  }
  EXPECT_FALSE(still_loaded(path));  // dropped: unloaded
  {
    auto library = Library::open(path);
    ASSERT_TRUE(library) << library.error().message();
    // Kept before the move, so the moved-to object also leaves the library loaded when it is
    // destroyed.
    library->keep_for_process();
    Library moved = std::move(*library);
  }
  EXPECT_TRUE(still_loaded(path));
}

}  // namespace
}  // namespace kivo::platform
