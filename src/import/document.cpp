#include "import/document.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/unicode.hpp"
#include "import/binary.hpp"
#include "import/docx.hpp"
#include "import/docx_text.hpp"
#include "import/file_name.hpp"
#include "import/html.hpp"
#include "import/markdown.hpp"
#include "import/pdf.hpp"
#include "import/pptx.hpp"
#include "platform/files.hpp"

namespace kivo::import {

namespace {

constexpr size_t kMinimumLetters = 20;

// A "text" document: the bytes as UTF-8, a BOM kept (it is no white space),
// Markdown escapes left as they are.
Result<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return utf8::lossy(*bytes);
}

// The converter's error is dropped: the plain reader's, if it fails too, is
// the one reported.
Result<std::string> read_docx(const std::filesystem::path& path) {
  auto markdown = convert_docx(path);
  if (!markdown) markdown = read_docx_text(path);
  if (!markdown) return std::unexpected(markdown.error());
  return unescape_markdown(*markdown);
}

Result<std::string> read_pptx(const std::filesystem::path& path) {
  auto markdown = convert_pptx(path);
  if (!markdown) return std::unexpected(markdown.error());
  return unescape_markdown(*markdown);
}

// The whole code units of `bytes` in the given byte order; a short tail is left out.
template <class Unit>
std::vector<Unit> code_units(std::string_view bytes, bool big_endian) {
  std::vector<Unit> units(bytes.size() / sizeof(Unit));
  for (size_t i = 0; i < units.size(); ++i) {
    Unit unit = 0;
    for (size_t b = 0; b < sizeof(Unit); ++b) {
      const size_t at = i * sizeof(Unit) + (big_endian ? b : sizeof(Unit) - 1 - b);
      unit = static_cast<Unit>((unit << 8) | static_cast<unsigned char>(bytes[at]));
    }
    units[i] = unit;
  }
  return units;
}

// A page as UTF-8: UTF-16 or UTF-32 when it begins with that encoding's
// byte-order mark (which is dropped), else the bytes as UTF-8.
std::string page_text(std::string_view bytes) {
  struct Mark {
    std::string_view bytes;
    size_t width;
    bool big_endian;
  };
  // UTF-32 LE first: its mark begins with UTF-16 LE's.
  static constexpr Mark kMarks[] = {{{"\xFF\xFE\0\0", 4}, 4, false},
                                    {{"\0\0\xFE\xFF", 4}, 4, true},
                                    {"\xFF\xFE", 2, false},
                                    {"\xFE\xFF", 2, true}};
  for (const Mark& mark : kMarks) {
    if (!bytes.starts_with(mark.bytes)) continue;
    const std::string_view body = bytes.substr(mark.bytes.size());
    std::string out;
    if (mark.width == 2) {
      const auto units = code_units<char16_t>(body, mark.big_endian);
      append_utf16(out, {units.data(), units.size()});
    } else {
      for (char32_t unit : code_units<char32_t>(body, mark.big_endian)) {
        const bool scalar = unit <= 0x10FFFF && (unit < 0xD800 || unit > 0xDFFF);
        utf8::append(out, scalar ? unit : 0xFFFD);
      }
    }
    if (body.size() % mark.width != 0) utf8::append(out, 0xFFFD);
    return out;
  }
  return utf8::lossy(bytes);
}

Result<std::string> read_html(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto markdown = html_to_markdown(page_text(*bytes));
  if (!markdown) return fail(fmt::format("{}: {}", display(path), markdown.error().message()));
  return unescape_markdown(*markdown);
}

bool has_enough_letters(std::string_view text) {
  size_t letters = 0;
  for (size_t i = 0; i < text.size() && letters < kMinimumLetters;) {
    if (unicode::is_alphabetic(utf8::next(text, i))) ++letters;
  }
  return letters >= kMinimumLetters;
}

}  // namespace

std::string document_kind(const std::filesystem::path& path) {
  auto ext = extension(path);
  if (!ext) return "text";
  std::string lower = unicode::to_lower(*ext);
  if (lower == "docx" || lower == "pptx" || lower == "pdf") return lower;
  if (lower == "html" || lower == "htm") return "html";
  return "text";
}

std::string normalize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t empty_lines = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // A "\r" before the "\n" is part of the break; as white space it would
    // vanish below anyway.
    bool empty = true;
    for (std::string_view piece : unicode::split_white_space(line)) {
      if (!empty) out += ' ';
      out += piece;
      empty = false;
    }
    if (!empty) {
      out += '\n';
      empty_lines = 0;
    } else if (++empty_lines == 1) {
      out += '\n';
    }
  }
  return std::string(unicode::trim(out));
}

Result<DocumentText> document_text(const std::filesystem::path& path,
                                   const std::optional<PdfReaderPaths>& pdf_reader) {
  DocumentText doc;
  doc.kind = document_kind(path);
  Result<std::string> raw;
  if (doc.kind == "docx") {
    raw = read_docx(path);
  } else if (doc.kind == "pptx") {
    raw = read_pptx(path);
  } else if (doc.kind == "html") {
    raw = read_html(path);
  } else if (doc.kind == "pdf") {
    auto pdf = extract_pdf_text(path, pdf_reader);
    if (!pdf) return std::unexpected(pdf.error());
    doc.pages = pdf->pages;
    raw = std::move(pdf->text);
  } else {
    raw = read_text(path);
  }
  if (!raw) return std::unexpected(raw.error());
  doc.text = normalize_text(*raw);
  if (!has_enough_letters(doc.text)) {
    return fail(fmt::format(
        "{}: no text found \u2014 a scanned document needs text recognition, which is not "
        "supported yet",
        display(path)));
  }
  return doc;
}

}  // namespace kivo::import
