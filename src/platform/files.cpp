/*
 * Wraps the POSIX file calls the program needs, turning each failure into an Error whose message
 * is strerror of the errno the failing call left. Each descriptor opened here is held by an Fd or
 * a ReadFile, which closes it on any early return. The writing functions call Fd::close themselves
 * at the end, so a failing close is reported too. Reads retry on EINTR, and the whole-file reads
 * share read_opened, which grows one string in 64 KiB steps under a byte limit.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "platform/io.hpp"

namespace kivo::platform {

namespace {

// The default argument is read when the call is made, so it must come straight after the failing
// call, before anything else can change errno.
std::unexpected<Error> system_error(int code = errno) {
  return fail(std::strerror(code));
}

// Copying is deleted so that two objects never close the same descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports a failure of close itself.
  Result<> close() {
    // Clearing fd before closing keeps the destructor from closing the number a second time, even
    // when close fails.
    int f = fd;
    fd = -1;
    if (::close(f) != 0) return system_error();
    return {};
  }
};

Result<> write_and_close(Fd& file, std::string_view bytes) {
  // On a failed write, Fd's destructor closes the descriptor and only the write's error is
  // reported.
  if (auto ok = write_all(file.fd, bytes); !ok) return ok;
  return file.close();
}

}  // namespace

namespace {

// The rest of an opened file, refused with EFBIG once it passes `limit` bytes.
Result<std::string> read_opened(const Fd& file, const struct stat& st, uint64_t limit) {
  // A file too large for memory is the system's "out of memory", not a
  // failure of the program.
  try {
    std::string out;
    constexpr off_t kReserveAtMost = off_t{64} << 20;
    // A size of zero, as for a pipe, reserves nothing. A larger file reserves at most 64 MiB and
    // grows past that by appending.
    if (st.st_size > 0) out.reserve(static_cast<size_t>(std::min(st.st_size, kReserveAtMost)));
    char buf[65536];
    while (true) {
      ssize_t n = ::read(file.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return system_error();
      }
      if (n == 0) break;
      // out.size() never exceeds limit here, so the subtraction cannot wrap. With limit 100 and 90
      // bytes held, a read of 20 is refused.
      if (static_cast<uint64_t>(n) > limit - out.size()) return system_error(EFBIG);
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return system_error(ENOMEM);
  } catch (const std::length_error&) {
    return system_error(ENOMEM);
  }
}

}  // namespace

Result<std::string> read_file(const Path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return system_error();
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return system_error();
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  return read_opened(file, st, std::numeric_limits<uint64_t>::max());
}

Result<std::string> read_regular_file(const Path& path, uint64_t limit) {
  // Opening without waiting: a FIFO would otherwise block until a writer came.
  Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return system_error();
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return system_error();
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
  // The size from fstat turns a large file away before any byte is read; read_opened still stops
  // at the limit if the file grows while it is being read.
  if (static_cast<uint64_t>(st.st_size) > limit) return system_error(EFBIG);
  return read_opened(file, st, limit);
}

Result<std::string> read_file_prefix(const Path& path, size_t limit) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return system_error();
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return system_error();
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  // The buffer is sized to limit at once and cut back to the bytes actually read. With a limit of
  // 0 the loop never runs, and the result is an empty string.
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(file.fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error();
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<> write_file(const Path& path, std::string_view bytes) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) return system_error();
  return write_and_close(file, bytes);
}

Result<> create_new_file(const Path& path, std::string_view bytes, bool* exists) {
  if (exists) *exists = false;
  // exists is reset first and set only for EEXIST, so it is false after any other failure. Mode
  // 0666 is narrowed further by the process umask.
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (file.fd < 0) {
    if (errno == EEXIST && exists) *exists = true;
    return system_error();
  }
  return write_and_close(file, bytes);
}

Result<> append_to_file(const Path& path, std::string_view bytes) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (file.fd < 0) return system_error();
  return write_and_close(file, bytes);
}

Result<> replace_file(const Path& path, const Path& temp, std::string_view bytes) {
  Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) return system_error();
  if (auto ok = write_all(file.fd, bytes); !ok) return ok;
  // The bytes reach the disk before the rename, so the new name never points to content that is
  // still only in memory.
  if (::fsync(file.fd) != 0) return system_error();
  if (auto ok = file.close(); !ok) return ok;
  return rename_over(temp, path);
}

Result<> copy_file_over(const Path& from, const Path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return system_error();
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return system_error();
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.fd < 0) return system_error();
  // The kernel copies without passing the bytes through this process where
  // it can; file systems that refuse take the plain loop below.
  bool plain = false;
  while (!plain) {
    // With null offsets the call uses and moves both descriptors' positions. When it gives up
    // part-way, the plain loop below goes on from where it stopped; a result of zero means the
    // source is exhausted.
    ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, size_t{1} << 30, 0);
    if (n == 0) return out.close();
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Only these four error codes fall back to the plain loop; any other is returned as the copy's
    // failure.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return system_error();
    }
    plain = true;
  }
  std::vector<char> buf(size_t{1} << 20);
  while (true) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error();
    }
    if (n == 0) return out.close();
    if (auto ok = write_all(out.fd, {buf.data(), static_cast<size_t>(n)}); !ok) return ok;
  }
}

Result<> sync_file(const Path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return system_error();
  if (::fsync(file.fd) != 0) return system_error();
  return file.close();
}

Result<> rename_over(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return system_error();
  return {};
}

Result<bool> make_folder(const Path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  // EEXIST gives false for any entry of that name, a regular file included.
  if (errno == EEXIST) return false;
  return system_error();
}

Result<> make_folders(const Path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

bool entry_exists(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<FileIdentity> file_identity(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Example: 2 seconds and 5 nanoseconds give a modified_ns of 2000000005.
  return FileIdentity{
      .device = static_cast<uint64_t>(st.st_dev),
      .inode = static_cast<uint64_t>(st.st_ino),
      .size = static_cast<uint64_t>(st.st_size),
      .modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
  };
}

std::optional<EntryInfo> entry_info(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return EntryInfo{static_cast<uint64_t>(st.st_size), S_ISREG(st.st_mode)};
}

bool is_stream_or_device(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // A failing stat yields false, so a missing entry counts as none of these.
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}

Result<> remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0) return system_error();
  return {};
}

Result<std::vector<std::string>> list_folder(const Path& path) {
  // closedir is the deleter, so the directory stream is closed on every return.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return system_error();
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    // A failure part-way ends the listing with the names read so far.
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

Result<Path> make_private_folder(const Path& parent, std::string_view prefix) {
  std::string pattern = (parent / prefix).native() + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern then holds the created folder's
  // name.
  if (::mkdtemp(pattern.data()) == nullptr) return system_error();
  return Path(pattern);
}

Result<> remove_folder(const Path& path) {
  std::error_code ec;
  // remove_all reports nothing for a path that does not exist.
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<ReadFile> ReadFile::open(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error();
  return ReadFile(fd);
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint64_t> ReadFile::length() const {
  // Seeking to the end also moves the position that read uses. read_at is unaffected, since pread
  // takes its own offset.
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return std::nullopt;
  return static_cast<uint64_t>(end);
}

Result<size_t> ReadFile::read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return system_error();
  }
}

bool ReadFile::read_at(uint64_t offset, char* buffer, size_t size) const {
  while (size > 0) {
    // An offset beyond what off_t can hold is refused rather than cast to a negative offset.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 means the file ended before size bytes were filled. Partial reads advance
    // buffer, size and offset together.
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace kivo::platform
