/*
 * Wraps libzip for read-only access. Archive::open turns libzip's open error codes into system or
 * format messages. open_entry finds an entry by its exact raw name, keeps the directory's size
 * only as a reservation hint, and returns an Entry that owns the libzip file handle. Entry::read
 * counts inflated bytes in done_ and fails once they pass limit_; read_all only loops over read,
 * so the same bound covers both. Both types are move-only owners whose moved-from objects hold
 * null, so their destructors release nothing.
 */
#include "base/zip.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace kivo::zip {

namespace {

// libzip's messages begin with a capital; ours are lower-case sentences.
std::string lower_first(std::string text) {
  // Only the first byte changes, and it goes through unsigned char so a byte above 127 never
  // reaches tolower as a negative value; an empty message stays empty.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The C string from zip_error_strerror is copied into a std::string here, so open can finalise the
// error right after.
std::string message_of(zip_error_t* error) {
  return lower_first(zip_error_strerror(error));
}

}  // namespace

Entry::Entry(zip_file* file, std::string name, std::string path, size_t limit, size_t declared)
    : file_(file),
      name_(std::move(name)),
      path_(std::move(path)),
      limit_(limit),
      declared_(declared) {}

// Exchanging file_ leaves the source null, so only one Entry ever closes the handle; done_ travels
// along, so the bound continues from what the source already read.
Entry::Entry(Entry&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      limit_(other.limit_),
      declared_(other.declared_),
      done_(other.done_) {}

// The handle held before is closed before the other's is taken; the self-check keeps a self-move
// from closing the handle it would then keep.
Entry& Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    if (file_) zip_fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    limit_ = other.limit_;
    declared_ = other.declared_;
    done_ = other.done_;
  }
  return *this;
}

Entry::~Entry() {
  if (file_) zip_fclose(file_);
}

Result<size_t> Entry::read(char* buffer, size_t size) {
  // One byte past the bound is asked for, so an entry of exactly `limit_`
  // bytes passes and one byte more fails.
  size_t room = limit_ - done_ + 1;
  // With limit_ 10 and done_ 10, room is 1: a read that returns a byte makes done_ 11 and fails,
  // while a read that returns 0 ends an entry of exactly 10 bytes.
  zip_int64_t n = zip_fread(file_, buffer, std::min(size, room));
  // A negative count is a libzip failure, described by the file handle's error rather than the
  // archive's.
  if (n < 0) return fail(message_of(zip_file_get_error(file_)));
  done_ += static_cast<size_t>(n);
  if (done_ > limit_) return fail(fmt::format("{}: {} is too large", path_, name_));
  return static_cast<size_t>(n);
}

// Reads in 64 KiB chunks through read, so the bound is checked after every chunk; with 1 GiB
// declared and the default 512 MiB limit, only 64 MiB is reserved up front.
Result<std::string> Entry::read_all() {
  std::string out;
  // The declared size only guides the first allocation, never past the bound.
  out.reserve(std::min({declared_, limit_, size_t{64} << 20}));
  char buffer[65536];
  while (true) {
    auto n = read(buffer, sizeof buffer);
    if (!n) return std::unexpected(n.error());
    // A zero count is the end: the text so far is returned, empty for an empty entry.
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

Archive::Archive(::zip* archive, std::string path) : archive_(archive), path_(std::move(path)) {}

Archive::Archive(Archive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), path_(std::move(other.path_)) {}

Archive& Archive::operator=(Archive&& other) noexcept {
  if (this != &other) {
    // zip_discard frees the read-only archive without writing anything back.
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Archive::~Archive() {
  if (archive_) zip_discard(archive_);
}

Result<Archive> Archive::open(const std::filesystem::path& path) {
  int code = 0;
  ::zip* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive) return Archive(archive, path.string());
  zip_error_t error;
  // A zip_error_t is built from the code to get both libzip's message and any system errno behind
  // it, and it is finalised before the switch so no return path leaks it.
  zip_error_init_with_code(&error, code);
  int system = zip_error_code_system(&error);
  std::string reason = message_of(&error);
  zip_error_fini(&error);
  // Failing to open or read the file is the system's error, as for any file.
  switch (code) {
    case ZIP_ER_NOENT:
      return fail(std::strerror(ENOENT));
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
      // system is the errno libzip recorded; when it recorded none, libzip's own message is used
      // instead.
      if (system != 0) return fail(std::strerror(system));
      return fail(reason);
    case ZIP_ER_MEMORY:
      return fail(std::strerror(ENOMEM));
    // Every other code is reported as a format error, with libzip's reason and without the path.
    default:
      return fail(fmt::format("invalid Zip archive: {}", reason));
  }
}

// Names come from libzip's guess at their encoding, while contains and open_entry compare raw
// bytes; an index whose name libzip cannot give is skipped, so the list can be shorter than the
// entry count.
std::vector<std::string> Archive::entries() const {
  std::vector<std::string> names;
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name) names.emplace_back(name);
  }
  return names;
}

bool Archive::contains(std::string_view name) const {
  // The copy supplies a terminating null for the C call, so a name with an embedded null byte is
  // matched only up to it.
  return zip_name_locate(archive_, std::string(name).c_str(), ZIP_FL_ENC_RAW) >= 0;
}

Result<Entry> Archive::open_entry(std::string_view name, size_t limit) const {
  std::string wanted(name);
  zip_int64_t index = zip_name_locate(archive_, wanted.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return fail("specified file not found in archive");
  zip_stat_t stat;
  zip_stat_init(&stat);
  size_t declared = 0;
  // The size is kept only when stat succeeds and marks it valid; otherwise declared stays 0 and
  // read_all reserves nothing, and on a 32-bit build a larger size is clamped to SIZE_MAX.
  if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
      (stat.valid & ZIP_STAT_SIZE))
    declared = static_cast<size_t>(std::min<zip_uint64_t>(stat.size, SIZE_MAX));
  zip_file* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (!file) return fail(message_of(zip_get_error(archive_)));
  // The archive's path is copied into the Entry, so its error messages need nothing from the
  // Archive.
  return Entry(file, std::move(wanted), path_, limit, declared);
}

Result<std::string> Archive::read(std::string_view name, size_t limit) const {
  auto entry = open_entry(name, limit);
  if (!entry) return std::unexpected(entry.error());
  return entry->read_all();
}

}  // namespace kivo::zip
