#include "import/pdf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/unicode.hpp"
#include "import/file_name.hpp"
#include "import/pdf_fallback.hpp"
#include "platform/files.hpp"
#include "platform/io.hpp"
#include "platform/library.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace kivo::import {

namespace {

// How often the parent looks whether the child has ended.
constexpr std::chrono::milliseconds kPollInterval{20};

// Removes the child's private folder, and the output file in it, however
// the parent leaves.
struct FolderRemover {
  Path folder;
  ~FolderRemover() { (void)platform::remove_folder(folder); }
};

std::string output_file_name() {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return fmt::format("kivo-pdf-text-{}-{}.txt", platform::process_id(),
                     std::max<int64_t>(nanos, 0));
}

std::string exit_description(const platform::ExitStatus& status) {
  // A child ended by a signal has no exit code here.
  if (!status.code) return fmt::format("signal: {}", status.signal);
  auto code = static_cast<uint32_t>(*status.code);
  if (code >= 0x80000000u) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

}  // namespace

Path pdfium_library_path(const Path& program) {
  Path library = program;
  std::string name = platform::library_file_name("pdfium.dll");
  if (library.has_filename()) {
    library.replace_filename(name);
  } else {
    library /= name;
  }
  return library;
}

Result<PdfText> extract_pdf_text(const Path& pdf, const std::optional<PdfReaderPaths>& paths,
                                 std::chrono::seconds limit) {
  if (paths && platform::entry_exists(paths->program) && platform::entry_exists(paths->library)) {
    auto text = read_pdf_in_child(*paths, pdf, limit);
    if (text) return text;
    platform::write_standard_error(fmt::format("PDF reader: {}; reading {} the simple way\n",
                                               text.error().joined(": "), display(pdf)));
  }
  return read_pdf_in_process(pdf);
}

Result<PdfText> read_pdf_in_child(const PdfReaderPaths& paths, const Path& pdf,
                                  std::chrono::seconds limit) {
  // The text is a person's whole document: it goes into a folder that only
  // this user can enter, where no one can place a file or link of that name.
  auto folder = platform::make_private_folder(platform::temp_folder(), "kivo-pdf-text-");
  if (!folder) return fail(folder.error().context("making a folder for the PDF reader's text"));
  FolderRemover remover{*folder};
  Path out = *folder / output_file_name();

  auto child = platform::Child::spawn(
      paths.program, {"pdf-text", paths.library.native(), pdf.native(), out.native()},
      {.input = platform::Stream::Inherit,
       .output = platform::Stream::Pipe,
       .error = platform::Stream::Null});
  if (!child) return fail(child.error().context("starting the PDF reader"));
  auto start = std::chrono::steady_clock::now();

  std::optional<platform::ExitStatus> status;
  while (!(status = child->wait_for(kPollInterval))) {
    if (std::chrono::steady_clock::now() - start > limit) {
      child->kill();
      return fail(fmt::format("the PDF reader took longer than {} s", limit.count()));
    }
  }
  if (!status->code && status->signal == 0) return fail("the PDF reader's end could not be learnt");

  const std::string& output = child->output();
  if (!utf8::valid(output)) return fail("the PDF reader's output is not valid UTF-8");
  auto text = platform::read_file(out);
  (void)platform::remove_file(out);
  if (!status->success()) {
    return fail(fmt::format("the PDF reader stopped ({})", exit_description(*status)));
  }
  if (!text) return std::unexpected(text.error());
  if (!utf8::valid(*text)) return fail("the PDF reader's text is not valid UTF-8");
  return PdfText{std::move(*text), page_count_from(output)};
}

int64_t page_count_from(std::string_view output) {
  std::string_view number = unicode::trim(output);
  size_t sign = !number.empty() && (number[0] == '+' || number[0] == '-') ? 1 : 0;
  std::string_view digits = number.substr(sign);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 1;
  }
  // from_chars takes a minus sign but no plus sign.
  if (number[0] == '+') number = digits;
  int64_t pages = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), pages);
  if (error != std::errc() || end != number.data() + number.size()) return 1;
  return pages;
}

Error pdf_unreadable_error(const Path& pdf) {
  return Error(fmt::format("{}: this PDF could not be read", display(pdf)));
}

Result<PdfText> read_pdf_in_process(const Path& pdf) {
  auto bytes = platform::read_file(pdf);
  if (!bytes) return std::unexpected(bytes.error());
  try {
    // Bounded as the child is: after a child stopped at its limit, the
    // same document must not hold the import for longer still.
    auto pages = extract_pdf_pages(*bytes, kPdfReaderLimit);
    if (!pages) return fail(pages.error().context(pdf_unreadable_error(pdf).message()));
    PdfText text;
    for (const std::string& page : *pages) {
      if (text.pages++ > 0) text.text += "\n\n";
      text.text += page;
    }
    return text;
  } catch (const std::exception&) {
    // The reader broke down inside; what it says is of no use to the user.
    return fail(pdf_unreadable_error(pdf));
  }
}

}  // namespace kivo::import
