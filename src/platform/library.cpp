#include "platform/library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace kivo::platform {

namespace {

// dlerror's text is per thread, but dlopen and dlerror are two calls: one
// lock keeps another thread's failure from replacing ours in between.
std::mutex& loader_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string loader_message() {
  const char* message = ::dlerror();
  return message ? message : "unknown loader failure";
}

}  // namespace

std::string library_file_name(std::string_view windows_name) {
  std::string_view stem = windows_name;
  if (stem.size() > 4 && stem.substr(stem.size() - 4) == ".dll") stem.remove_suffix(4);
  return fmt::format("lib{}.so", stem);
}

Result<Library> Library::open(const std::filesystem::path& path) {
  // The loader reads "" as the program itself and a bare name as something to
  // search for; both are refused or pinned to the named file.
  if (path.empty()) return fail(std::strerror(ENOENT));
  std::string file = path.native();
  if (file.find('\0') != std::string::npos) return fail(std::strerror(EINVAL));
  if (file.find('/') == std::string::npos) file = "./" + file;
  std::lock_guard lock(loader_mutex());
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(loader_message());
  return Library(handle);
}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (handle_ && !kept_) ::dlclose(handle_);
    handle_ = other.handle_;
    kept_ = other.kept_;
    other.handle_ = nullptr;
  }
  return *this;
}

Library::~Library() {
  if (handle_ && !kept_) ::dlclose(handle_);
}

Result<void*> Library::symbol(const char* name) const {
  std::lock_guard lock(loader_mutex());
  ::dlerror();  // clears an earlier message: a symbol may be null
  void* address = ::dlsym(handle_, name);
  if (const char* message = ::dlerror()) return fail(message);
  return address;
}

}  // namespace kivo::platform
