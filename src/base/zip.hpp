// ZIP archives, read only: the one way this system opens one.
// Every read of an entry is bounded by the bytes actually inflated, never by
// the sizes the archive declares (its directory can lie): past the bound the
// read fails with "{path}: {entry} is too large" instead of exhausting memory.
// Errors carry the archive reader's own message, lower-cased at its start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct zip;
struct zip_file;

namespace kivo::zip {

// The default bound on one entry's inflated bytes.
inline constexpr size_t kEntryLimit = size_t{512} << 20;

// One entry opened for reading, decompressed on the fly.
class Entry {
 public:
  Entry(Entry&&) noexcept;
  Entry& operator=(Entry&&) noexcept;
  ~Entry();

  // Reads up to `size` bytes into `buffer`; 0 at the end of the entry. Fails
  // on damaged data, a checksum mismatch, or when the entry inflates past
  // its bound.
  Result<size_t> read(char* buffer, size_t size);
  // The rest of the entry, whole.
  Result<std::string> read_all();

  const std::string& name() const { return name_; }

 private:
  friend class Archive;
  Entry(zip_file* file, std::string name, std::string path, size_t limit, size_t declared);
  zip_file* file_ = nullptr;
  std::string name_;
  std::string path_;  // the archive's path as given, for messages
  size_t limit_ = 0;
  size_t declared_ = 0;  // the directory's size: a hint for reserving only
  size_t done_ = 0;
};

class Archive {
 public:
  // Opens the archive at `path`. A file that cannot be opened or read gives
  // the system's error (strerror) unchanged; a file that is no ZIP archive
  // "invalid Zip archive: {reason}", without the path.
  static Result<Archive> open(const std::filesystem::path& path);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  // The entries' names, in the archive's order.
  std::vector<std::string> entries() const;
  // True when an entry of exactly this name (case-sensitive) exists.
  bool contains(std::string_view name) const;
  // Opens the entry named exactly `name`. A missing entry fails with
  // "specified file not found in archive"; an encrypted one or one with a
  // compression method not supported fails here too.
  Result<Entry> open_entry(std::string_view name, size_t limit = kEntryLimit) const;
  // The whole entry, decompressed: open_entry, then read_all.
  Result<std::string> read(std::string_view name, size_t limit = kEntryLimit) const;

 private:
  Archive(::zip* archive, std::string path);
  ::zip* archive_ = nullptr;
  std::string path_;
};

}  // namespace kivo::zip
