/*
 * Pulls the running text out of a Word document's XML with a small tokenizer that never resolves
 * entities itself. Tokenizer::next yields one Event per tag, text run or reference, and keeps a
 * stack of open element names so that mismatched or unclosed tags fail with a byte offset.
 * docx_xml_text walks those events, keeps only text inside "w:t", and turns paragraph ends, breaks
 * and tabs into control characters. unescape_reference decodes references afterwards, and those it
 * rejects are written back unchanged.
 */
#include "import/docx_text.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "base/zip.hpp"
#include "import/file_name.hpp"

namespace kivo::import {

namespace {

// Written by hand: libxml2 and expat both stop at an undeclared entity,
// which this reader must pass through as text.
struct Event {
  // other covers comments, CDATA sections, processing instructions and declarations, none of which
  // add output; done comes once the input is used up with no element left open.
  enum Type { start, end, empty, text, reference, other, done };
  Type type;
  std::string_view value;  // a tag's name as written, the text, a reference's name
};

// Every view it returns, including the names on open_, points into the xml given to the
// constructor, so that text must outlive the tokenizer and its events.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view xml) : xml_(xml) {
    // A UTF-8 byte order mark is skipped so it never reaches the output as text.
    if (xml_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  Result<Event> next() {
    if (pos_ >= xml_.size()) {
      if (!open_.empty())
        return fault(fmt::format("elements still open at the end (<{}>)", open_.back()));
      return Event{Event::done, {}};
    }
    if (xml_[pos_] == '&') return reference();
    if (xml_[pos_] != '<') {
      // A text run stops at the next '<' or '&', so a reference always arrives as an event of its
      // own; at the end of the input the run takes the rest.
      size_t end = xml_.find_first_of("<&", pos_);
      if (end == std::string_view::npos) end = xml_.size();
      return Event{Event::text, take(end, end)};
    }
    std::string_view rest = xml_.substr(pos_);
    // The prefixes are tested longest first, because "<!--" and "<![CDATA[" also start with the
    // "<!" of a declaration.
    if (rest.starts_with("<!--")) return skip_to("-->", "a comment");
    if (rest.starts_with("<![CDATA[")) return skip_to("]]>", "a CDATA section");
    if (rest.starts_with("<?")) return skip_to("?>", "a processing instruction");
    if (rest.starts_with("<!")) return declaration();
    if (rest.starts_with("</")) return end_tag();
    return start_tag();
  }

 private:
  // The offset is pos_ when the fault is raised, normally the '<' or '&' that began the construct.
  std::unexpected<Error> fault(std::string what) const {
    return fail(fmt::format("malformed XML at byte {}: {}", pos_, what));
  }

  // Returns the bytes from pos_ up to end and moves pos_ to next, so a caller can step over a
  // terminator such as a reference's ';'.
  std::string_view take(size_t end, size_t next) {
    std::string_view value = xml_.substr(pos_, end - pos_);
    pos_ = next;
    return value;
  }

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool is_name_char(char c) {
    return is_ascii_alnum(c) || c == '_' || c == ':' || c == '-' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  Result<Event> skip_to(std::string_view close, std::string_view what) {
    size_t end = xml_.find(close, pos_);
    if (end == std::string_view::npos) return fault(fmt::format("input ends inside {}", what));
    pos_ = end + close.size();
    return Event{Event::other, {}};
  }

  // "<!DOCTYPE ...>" with an internal subset in brackets, or another "<!...>".
  Result<Event> declaration() {
    // brackets follows the internal subset of a DOCTYPE, so a '>' inside "[...]" does not end it;
    // quoted strings are passed over, so brackets or '>' within them count for nothing.
    int brackets = 0;
    char quote = 0;
    for (size_t i = pos_ + 2; i < xml_.size(); ++i) {
      char c = xml_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        pos_ = i + 1;
        return Event{Event::other, {}};
      }
    }
    return fault("input ends inside a declaration");
  }

  std::string_view name_at(size_t start) const {
    size_t end = start;
    while (end < xml_.size() && is_name_char(xml_[end])) ++end;
    return xml_.substr(start, end - start);
  }

  Result<Event> end_tag() {
    std::string_view name = name_at(pos_ + 2);
    size_t i = pos_ + 2 + name.size();
    while (i < xml_.size() && is_space(xml_[i])) ++i;
    if (i >= xml_.size()) return fault("input ends inside an end tag");
    if (name.empty() || xml_[i] != '>') return fault("malformed end tag");
    if (open_.empty() || open_.back() != name)
      return fault(open_.empty()
                       ? fmt::format("end tag </{}> without a start tag", name)
                       : fmt::format("end tag </{}> does not match <{}>", name, open_.back()));
    open_.pop_back();
    pos_ = i + 1;
    return Event{Event::end, name};
  }

  // Attribute values are skipped whole, so a quoted ">" or "/>" ends nothing.
  Result<Event> start_tag() {
    std::string_view name = name_at(pos_ + 1);
    if (name.empty()) return fault("malformed start tag");
    char quote = 0;
    for (size_t i = pos_ + 1 + name.size(); i < xml_.size(); ++i) {
      char c = xml_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        pos_ = i + 1;
        open_.push_back(name);
        return Event{Event::start, name};
      } else if (c == '/' && i + 1 < xml_.size() && xml_[i + 1] == '>') {
        pos_ = i + 2;
        return Event{Event::empty, name};
      }
    }
    return fault("input ends inside a start tag");
  }

  // "&name;" or "&#digits;" / "&#xhex;"; anything else is a stray "&".
  Result<Event> reference() {
    size_t i = pos_ + 1;
    if (i < xml_.size() && xml_[i] == '#') {
      ++i;
      bool hex = i < xml_.size() && xml_[i] == 'x';
      if (hex) ++i;
      size_t digits = i;
      while (i < xml_.size() && (hex ? std::isxdigit(static_cast<unsigned char>(xml_[i]))
                                     : std::isdigit(static_cast<unsigned char>(xml_[i]))))
        ++i;
      if (i == digits) return fault("a stray \"&\"");
    } else {
      std::string_view name = name_at(i);
      char first = name.empty() ? 0 : name.front();
      // A name may not begin with a digit, '-' or '.'; such a reference, like one without its ';',
      // fails the whole conversion as a stray '&'.
      if (name.empty() || (first >= '0' && first <= '9') || first == '-' || first == '.')
        return fault("a stray \"&\"");
      i += name.size();
    }
    if (i >= xml_.size() || xml_[i] != ';') return fault("a stray \"&\"");
    // The value drops the '&' and the ';': "&amp;" gives "amp", "&#x41;" gives "#x41".
    return Event{Event::reference, take(i, i + 1).substr(1)};
  }

  std::string_view xml_;
  size_t pos_ = 0;
  std::vector<std::string_view> open_;
};

// The text of a reference "&{name};", or nullopt when XML does not define it:
// the five predefined entities and character references other than 0, a
// surrogate or past U+10FFFF.
std::optional<std::string> unescape_reference(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (!name.starts_with('#')) return std::nullopt;
  name.remove_prefix(1);
  int base = 10;
  if (name.starts_with('x')) {
    base = 16;
    name.remove_prefix(1);
  }
  if (name.empty()) return std::nullopt;
  uint32_t cp = 0;
  for (char c : name) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : 99;
    if (digit >= base) return std::nullopt;
    // The bound is checked after every digit, so cp never exceeds 0x10FFFF * 16 + 15 and cannot
    // wrap; "&#x110000;" is rejected at its last digit.
    cp = cp * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
    if (cp > 0x10FFFF) return std::nullopt;
  }
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return utf8::encode(static_cast<char32_t>(cp));
}

}  // namespace

Result<std::string> docx_xml_text(std::string_view xml) {
  Tokenizer tokens(xml);
  std::string out;
  bool in_text = false;  // only the tags "w:t" change it; a paragraph's end does not
  while (true) {
    // Any tokenizer fault ends the conversion with that error, and the text gathered so far is
    // dropped.
    auto event = tokens.next();
    if (!event) return std::unexpected(event.error());
    switch (event->type) {
      case Event::start:
        if (event->value == "w:t") in_text = true;
        break;
      case Event::end:
        if (event->value == "w:t") in_text = false;
        // Each closing "w:p" adds a line feed even when the paragraph had no text.
        if (event->value == "w:p") out += '\n';
        break;
      case Event::empty:
        if (event->value == "w:br" || event->value == "w:cr") out += '\n';
        if (event->value == "w:tab") out += '\t';
        break;
      case Event::text:
        // Text holds no reference (each comes as an event of its own), so
        // decoding is all it needs.
        if (in_text) out += utf8::lossy(event->value);
        break;
      case Event::reference:
        if (in_text) {
          // An undefined reference is rebuilt from its name, so "&foo;" reappears as written;
          // references outside "w:t" are dropped like other text.
          std::string name = utf8::lossy(event->value);
          if (auto text = unescape_reference(name)) {
            out += *text;
          } else {
            out += '&';
            out += name;
            out += ';';
          }
        }
        break;
      case Event::other:
        break;
      case Event::done:
        return out;
    }
  }
}

Result<std::string> read_docx_text(const std::filesystem::path& path) {
  // Errors from opening the archive or reading the entry are passed on as they are; only a missing
  // entry gets the file's name as context.
  auto archive = zip::Archive::open(path);
  if (!archive) return std::unexpected(archive.error());
  auto entry = archive->open_entry("word/document.xml");
  if (!entry)
    return std::unexpected(
        entry.error().context(fmt::format("{}: not a Word document", display(path))));
  auto xml = entry->read_all();
  if (!xml) return std::unexpected(xml.error());
  return docx_xml_text(*xml);
}

}  // namespace kivo::import
