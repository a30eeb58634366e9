// Compound files (the container of older office documents): the named
// streams at the top of one, read whole. A stream is never taken to be longer
// than the file that holds it, whatever its directory entry claims.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kivo::compound {

class CompoundFile {
 public:
  // Fails when the file cannot be read or is not a compound file.
  static Result<CompoundFile> open(const std::filesystem::path& path);

  CompoundFile(CompoundFile&&) noexcept;
  CompoundFile& operator=(CompoundFile&&) noexcept;
  ~CompoundFile();

  // True when a stream of this name lies at the top of the file.
  bool has_stream(std::string_view name) const;
  // The whole stream; fails when it is missing or cannot be read.
  Result<std::string> read_stream(std::string_view name) const;

 private:
  struct Handle;
  explicit CompoundFile(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace kivo::compound
