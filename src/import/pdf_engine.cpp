/*
 * Loads the PDF engine library at run time, resolves the entry points it needs into an Engine
 * table, and reads a PDF's text page by page. bind succeeds at most once per process under
 * binding_mutex and keeps the library loaded. read_pdf hands the engine a FileAccess whose
 * callback reads blocks of the file on demand. It then walks the pages, feeds each character and
 * its loose box to PageLines, and joins the pages with PdfTextJoiner. Engine calls are serialized
 * through call_mutex, except the character-box reads. Document, page and text page are each closed
 * by a unique_ptr deleter that also takes the lock.
 */
#include "import/pdf_engine.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "import/pdf_layout.hpp"
#include "platform/files.hpp"
#include "platform/library.hpp"

namespace kivo::import {

namespace {

// The engine's C interface, declared here for the functions we call; the
// engine ships no header that we build against.
using Document = void*;
using Page = void*;
using TextPage = void*;

// Laid out field for field as the engine's custom file access structure, since the engine reads it
// through a pointer.
struct FileAccess {
  unsigned long file_length;  // unsigned long, as the engine declares it
  int (*get_block)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* param;
};

struct RectF {
  float left, top, right, bottom;
};

// Holds one function pointer per engine entry point used. All are null until bind fills them.
struct Engine {
  void (*init_library)();
  Document (*load_custom_document)(FileAccess* access, const char* password);
  unsigned long (*get_last_error)();
  int (*get_page_count)(Document document);
  Page (*load_page)(Document document, int index);
  TextPage (*text_load_page)(Page page);
  int (*text_count_chars)(TextPage text);
  unsigned int (*text_get_unicode)(TextPage text, int index);
  int (*text_is_generated)(TextPage text, int index);
  int (*text_get_loose_char_box)(TextPage text, int index, RectF* rect);
  void (*text_close_page)(TextPage text);
  void (*close_page)(Page page);
  void (*close_document)(Document document);
};

// Set once, by the first read_pdf; the library behind it is never unloaded.
std::mutex binding_mutex;
// Set only after every function has resolved, so a bind that fails part way leaves it false and
// can be tried again.
bool bound = false;  // guarded by binding_mutex

// Every call into the engine but the reads of character boxes passes this
// lock, one call at a time.
std::mutex call_mutex;

// Holds call_mutex for the whole call, so two threads never run these calls at the same time.
// Arguments are taken by value.
template <class F, class... Args>
auto call(F function, Args... args) {
  std::lock_guard lock(call_mutex);
  return function(args...);
}

// Looks up `name` with the pointer type of `function` and stores it only on success; the error is
// left to the caller.
template <class F>
Result<> resolve(const platform::Library& library, const char* name, F& function) {
  auto resolved = library.function<F>(name);
  if (!resolved) return std::unexpected(resolved.error());
  function = *resolved;
  return {};
}

Result<Engine> bind(const std::filesystem::path& path) {
  std::lock_guard lock(binding_mutex);
  // Even after a successful first bind, a second one fails. This limits read_pdf to one run per
  // process.
  if (bound) return fail("the PDF engine is already bound in this process");
  auto library = platform::Library::open(path);
  if (!library) {
    return fail(
        library.error().context(fmt::format("cannot load the PDF engine from {}", path.string())));
  }
  Engine e{};
  // Every lookup in this list runs before the loop checks any result, and the first failure in
  // list order is reported.
  for (auto ok : {resolve(*library, "FPDF_InitLibrary", e.init_library),
                  resolve(*library, "FPDF_LoadCustomDocument", e.load_custom_document),
                  resolve(*library, "FPDF_GetLastError", e.get_last_error),
                  resolve(*library, "FPDF_GetPageCount", e.get_page_count),
                  resolve(*library, "FPDF_LoadPage", e.load_page),
                  resolve(*library, "FPDFText_LoadPage", e.text_load_page),
                  resolve(*library, "FPDFText_CountChars", e.text_count_chars),
                  resolve(*library, "FPDFText_GetUnicode", e.text_get_unicode),
                  resolve(*library, "FPDFText_IsGenerated", e.text_is_generated),
                  resolve(*library, "FPDFText_GetLooseCharBox", e.text_get_loose_char_box),
                  resolve(*library, "FPDFText_ClosePage", e.text_close_page),
                  resolve(*library, "FPDF_ClosePage", e.close_page),
                  resolve(*library, "FPDF_CloseDocument", e.close_document)}) {
    if (!ok) {
      return fail(
          ok.error().context(fmt::format("cannot load the PDF engine from {}", path.string())));
    }
  }
  // The library is kept loaded only once all functions have resolved; on an earlier return it is
  // not kept.
  library->keep_for_process();
  bound = true;
  // Initialization runs once, after the binding is recorded and before any document is loaded.
  call(e.init_library);
  return e;
}

// Hands the engine the bytes it asks for; any failure, a short read at the
// file's end included, is 0.
int read_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
  // `param` is the ReadFile that read_pdf puts into FileAccess; it must stay open for as long as
  // the document does.
  auto* file = static_cast<const platform::ReadFile*>(param);
  return file->read_at(position, reinterpret_cast<char*>(buffer), size) ? 1 : 0;
}

// Maps the code from the engine's last-error call to a reason; any code not listed reads "unknown
// error".
std::string open_failure(unsigned long code) {
  const char* reason = "unknown error";
  switch (code) {
    case 2:
      reason = "the file cannot be opened";
      break;
    case 3:
      reason = "not a PDF file or a damaged one";
      break;
    case 4:
      reason = "a password is needed";
      break;
    case 5:
      reason = "unsupported security scheme";
      break;
    case 6:
      reason = "page not found or content error";
      break;
  }
  return fmt::format("the PDF engine cannot open the document: {}", reason);
}

}  // namespace

Result<PdfText> read_pdf(const std::filesystem::path& pdf, const std::filesystem::path& library) {
  auto bound_engine = bind(library);
  if (!bound_engine) return std::unexpected(bound_engine.error());
  const Engine& e = *bound_engine;

  // `file` is declared before `document`, so it is destroyed after the document closes and stays
  // readable while the engine may still call read_block.
  auto file = platform::ReadFile::open(pdf);
  if (!file) return std::unexpected(file.error());
  // A length that cannot be learnt becomes 0.
  FileAccess access{.file_length = static_cast<unsigned long>(file->length().value_or(0)),
                    .get_block = read_block,
                    .param = &*file};
  // The deleter closes through the lock. unique_ptr does not call it when the load returned null.
  auto close_document = [&e](Document d) { call(e.close_document, d); };
  std::unique_ptr<void, decltype(close_document)> document(
      call(e.load_custom_document, &access, nullptr), close_document);
  // The last error is read right after the failed load, before any other engine call could replace
  // it.
  if (!document) return fail(open_failure(call(e.get_last_error)));

  auto close_page = [&e](Page p) { call(e.close_page, p); };
  auto close_text = [&e](TextPage t) { call(e.text_close_page, t); };
  PdfTextJoiner joiner;
  // The page count is asked again on each pass, and each ask takes the lock.
  for (int index = 0; index < call(e.get_page_count, document.get()); ++index) {
    std::unique_ptr<void, decltype(close_page)> page(call(e.load_page, document.get(), index),
                                                     close_page);
    // A page that cannot be loaded ends the loop; the pages read so far are returned as a success.
    if (!page) break;
    std::unique_ptr<void, decltype(close_text)> text(call(e.text_load_page, page.get()),
                                                     close_text);
    // Returning here closes the page through its deleter, and then the document.
    if (!text) return fail("the PDF engine cannot read the text of a page: unknown error");
    PageLines lines;
    int count = call(e.text_count_chars, text.get());
    for (int i = 0; i < count; ++i) {
      unsigned int code = call(e.text_get_unicode, text.get(), i);
      // A character the engine reports as generated (value 1) gets no box.
      bool generated = call(e.text_is_generated, text.get(), i) == 1;
      std::optional<CharBox> box;
      RectF rect{};
      // The boxes are read without the call lock: only this thread reads
      // this page.
      if (!generated && e.text_get_loose_char_box(text.get(), i, &rect)) {
        box = CharBox{rect.left, rect.top, rect.right, rect.bottom};
      }
      lines.add(code, generated, box);
    }
    // Closes the text page before the page's lines are joined; the page itself closes at the end
    // of this pass.
    text.reset();
    joiner.add_page(lines.finish());
  }
  return PdfText{joiner.take_text(), joiner.pages()};
}

}  // namespace kivo::import
