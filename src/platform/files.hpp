// Files and folders, with the system's own error messages.
// Every function reports a failure as an Error whose message is the
// operating system's description of it (strerror), without added context;
// the one exception is kNotRegularFile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kivo::platform {

using Path = std::filesystem::path;

// Whole file as bytes.
Result<std::string> read_file(const Path& path);
// The message for an entry that is there but no regular file.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
// Whole file as bytes, when it is a regular file (links followed) of at most
// `limit` bytes. A FIFO, socket or device is refused at once with
// kNotRegularFile, never waited on; a longer file with "File too large".
Result<std::string> read_regular_file(const Path& path, uint64_t limit);
// At most the first `limit` bytes of a file (fewer when it is shorter); with
// a limit of 0, whether the file can be opened for reading.
Result<std::string> read_file_prefix(const Path& path, size_t limit);
// Creates or truncates `path` and writes `bytes`.
Result<> write_file(const Path& path, std::string_view bytes);
// Creates `path` only when no entry of that name exists (O_EXCL) and writes
// `bytes`; `exists` is set (and nothing written) when the name is taken.
Result<> create_new_file(const Path& path, std::string_view bytes, bool* exists = nullptr);
// Appends `bytes` with a single write at the file's end (O_APPEND), creating
// the file: a line appended this way never interleaves with another writer's.
Result<> append_to_file(const Path& path, std::string_view bytes);
// Replaces `path` whole: writes `bytes` to `temp` (created or truncated),
// forces them to the disk, then renames `temp` over `path`. A reader sees the
// old content or the new, never a part; on failure `path` is unchanged and
// `temp` may be left behind.
Result<> replace_file(const Path& path, const Path& temp, std::string_view bytes);
// Copies the file `from` byte for byte to `to`, which is created or
// truncated; on failure `to` may be left incomplete.
Result<> copy_file_over(const Path& from, const Path& to);
// Forces a file's content to the disk.
Result<> sync_file(const Path& path);
// Renames `from` over `to`, replacing it.
Result<> rename_over(const Path& from, const Path& to);
// Creates one folder; false when an entry of that name already exists.
Result<bool> make_folder(const Path& path);
// Creates a folder and every missing folder above it; existing ones are fine.
Result<> make_folders(const Path& path);
// True when the entry's attributes can be read (links followed); any failure
// counts as absent.
bool entry_exists(const Path& path);
// What tells one version of a file from another: its device, inode, size and
// modification time (nanoseconds). A file replaced or rewritten gets another
// identity. Nothing when the entry's attributes cannot be read (links followed).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const Path& path);
// An entry's size in bytes and whether it is a regular file (links followed);
// nothing when its attributes cannot be read.
struct EntryInfo {
  uint64_t size;
  bool regular;
};
std::optional<EntryInfo> entry_info(const Path& path);
// True when the entry (links followed) is a FIFO, socket or device: an entry
// whose opening or reading may wait forever or never end.
bool is_stream_or_device(const Path& path);
Result<> remove_file(const Path& path);
// The names of a folder's entries, in the order the system lists them; a
// failure while reading ends the list there (only opening it is an error).
Result<std::vector<std::string>> list_folder(const Path& path);

// Creates a new folder inside `parent` whose name is `prefix` followed by
// random characters, readable by the user alone (0700), and gives its path.
Result<Path> make_private_folder(const Path& parent, std::string_view prefix);
// Removes a folder with everything in it; a missing folder is no failure.
Result<> remove_folder(const Path& path);

// A file opened for reading at any offset.
class ReadFile {
 public:
  static Result<ReadFile> open(const Path& path);
  ReadFile(ReadFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ReadFile& operator=(ReadFile&&) = delete;
  ~ReadFile();

  // The file's length, found by seeking to its end; nothing when that fails.
  std::optional<uint64_t> length() const;
  // Fills `size` bytes at `buffer` from `offset`. False when reading fails
  // or the file ends first.
  bool read_at(uint64_t offset, char* buffer, size_t size) const;
  // Reads up to `size` bytes from the current position and moves past them;
  // 0 at the end of the file.
  Result<size_t> read(char* buffer, size_t size);

 private:
  explicit ReadFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kivo::platform
