// Leak detection in the test binary reads the project's suppressions file
// even when the binary is run by hand, without ctest's LSAN_OPTIONS.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" KIVO_LSAN_SUPPRESSIONS;
}
