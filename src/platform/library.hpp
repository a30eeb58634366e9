// Shared libraries loaded at run time by path, and the file names they carry
// on this platform. A Library owns its handle and unloads it when dropped,
// unless it is kept for the process: then its functions stay callable until
// the process ends. Resolving a function never fails silently: a missing one
// is an Error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kivo::platform {

// This platform's file name for a library the system names by its Windows
// file name: "pdfium.dll" gives "libpdfium.so" here.
std::string library_file_name(std::string_view windows_name);

class Library {
 public:
  // Loads the library file at `path` with every symbol bound now and kept
  // private to it. `path` is taken as a file path, never looked up in the
  // system's search paths. The error is the loader's own message.
  static Result<Library> open(const std::filesystem::path& path);

  Library(Library&& other) noexcept : handle_(other.handle_), kept_(other.kept_) {
    other.handle_ = nullptr;
  }
  Library& operator=(Library&& other) noexcept;
  ~Library();

  // Keeps the library loaded until the process ends: dropping this object (or
  // the process's exit) no longer unloads it, so functions resolved from it
  // stay valid for good.
  void keep_for_process() { kept_ = true; }

  // The address of the exported symbol `name`.
  Result<void*> symbol(const char* name) const;

  // Resolves `name` as a function of type F (a function pointer type).
  template <class F>
  Result<F> function(const char* name) const {
    auto address = symbol(name);
    if (!address) return std::unexpected(address.error());
    return reinterpret_cast<F>(*address);
  }

 private:
  explicit Library(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
  bool kept_ = false;
};

}  // namespace kivo::platform
