// The running text of a Word document read straight from its document XML,
// for files the converter rejects: the text of every "w:t" run, a line feed
// per paragraph end and per <w:br/> or <w:cr/>, a TAB per <w:tab/>. Only the
// prefix "w" is recognised. References that XML does not define (an
// undeclared entity such as "&foo;", "&#0;", a surrogate) stay as written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kivo::import {

// Fails with the system's error when the file cannot be opened, the archive
// reader's error (without the path) when it is no ZIP archive, "{path}: not a
// Word document" (the reader's error as its cause) without the entry
// "word/document.xml", and with the XML's fault when it is malformed.
Result<std::string> read_docx_text(const std::filesystem::path& path);

// The same over the bytes of a document XML.
Result<std::string> docx_xml_text(std::string_view xml);

}  // namespace kivo::import
