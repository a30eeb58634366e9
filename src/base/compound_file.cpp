/*
 * Opens a compound file with libgsf and reads its top-level streams by name. open performs the
 * library's one-time setup, opens the path as a stdio input and parses it as an OLE2 container.
 * The container reader and the whole file's size are kept in a Handle behind the class's pointer.
 * Each look-up asks the container for its child afresh and releases it when the call ends, and
 * read_stream checks the child's claimed size against the file size before allocating.
 */
#include "base/compound_file.hpp"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>

#include <mutex>

namespace kivo::compound {
namespace {

// Drops one GObject reference; an empty pointer is skipped.
struct Unref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using InputPtr = std::unique_ptr<GsfInput, Unref>;
using InfilePtr = std::unique_ptr<GsfInfile, Unref>;

// unique_ptr never calls its deleter on null, so g_error_free only ever receives a real error.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

void ignore_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void init_library() {
  static std::once_flag once;
  // call_once makes the setup run once even when several threads open files at the same time.
  std::call_once(once, [] {
    gsf_init();
    // A damaged file is reported by the failing call; the library's own
    // complaints would only reach standard error.
    for (const char* domain : {"libgsf", "libgsf:msole"})
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), ignore_log, nullptr);
  });
}

}  // namespace

struct CompoundFile::Handle {
  InfilePtr infile;
  gsf_off_t file_size = 0;
};

CompoundFile::CompoundFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
CompoundFile::CompoundFile(CompoundFile&&) noexcept = default;
CompoundFile& CompoundFile::operator=(CompoundFile&&) noexcept = default;
CompoundFile::~CompoundFile() = default;

Result<CompoundFile> CompoundFile::open(const std::filesystem::path& path) {
  init_library();
  GError* raw = nullptr;
  InputPtr input(gsf_input_stdio_new(path.c_str(), &raw));
  std::unique_ptr<GError, ErrorFree> error(raw);
  if (!input) return fail("the file cannot be read");
  InfilePtr infile(gsf_infile_msole_new(input.get(), &raw));
  // Takes ownership of any error from the second call; the one held from the first call is freed
  // by this reset.
  error.reset(raw);
  if (!infile) return fail("not a compound document file");
  auto handle = std::make_unique<Handle>();
  handle->file_size = gsf_input_size(input.get());
  handle->infile = std::move(infile);
  return CompoundFile(std::move(handle));
}

bool CompoundFile::has_stream(std::string_view name) const {
  const std::string key(name);
  InputPtr child(gsf_infile_child_by_name(handle_->infile.get(), key.c_str()));
  return child != nullptr;
}

Result<std::string> CompoundFile::read_stream(std::string_view name) const {
  const std::string key(name);
  InputPtr child(gsf_infile_child_by_name(handle_->infile.get(), key.c_str()));
  if (!child) return fail("the compound file holds no such stream");
  const gsf_off_t size = gsf_input_size(child.get());
  // Sectors are stored uncompressed, so no stream is longer than its file.
  if (size < 0 || size > handle_->file_size)
    return fail("a stream of the compound file is cut short");
  std::string bytes(static_cast<size_t>(size), '\0');
  if (size > 0 &&
      gsf_input_read(child.get(), bytes.size(), reinterpret_cast<guint8*>(bytes.data())) == nullptr)
    return fail("a stream of the compound file is cut short");
  return bytes;
}

}  // namespace kivo::compound
