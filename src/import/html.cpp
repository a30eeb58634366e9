/*
 * Converts HTML to Markdown or plain text by feeding parser callbacks into a MarkdownWriter.
 * Walker maps each element name to a Role through a fixed table and turns starts and ends into
 * block, list, table and line-break calls. Three counters track the depth inside skipped, bold and
 * preformatted elements. Text is collapsed or split by lines before it reaches the writer, and
 * convert moves the writer's result out once the parser has run over the whole input.
 */
#include "import/html.hpp"

#include <array>
#include <string_view>

#include "base/xml.hpp"
#include "import/markdown.hpp"

namespace kivo::import {

namespace {

enum class Role { skip, heading, block, item, line_break, bold, table, row, cell, pre, inline_ };

struct Element {
  std::string_view name;
  Role role;
};

// Names are compared byte for byte, so only these spellings match; any name not listed is inline_
// and adds only its text.
constexpr std::array kElements = {
    Element{"script", Role::skip},      Element{"style", Role::skip},
    Element{"head", Role::skip},        Element{"h1", Role::heading},
    Element{"h2", Role::heading},       Element{"h3", Role::heading},
    Element{"h4", Role::heading},       Element{"h5", Role::heading},
    Element{"h6", Role::heading},       Element{"p", Role::block},
    Element{"div", Role::block},        Element{"section", Role::block},
    Element{"article", Role::block},    Element{"main", Role::block},
    Element{"header", Role::block},     Element{"footer", Role::block},
    Element{"nav", Role::block},        Element{"aside", Role::block},
    Element{"blockquote", Role::block}, Element{"address", Role::block},
    Element{"figure", Role::block},     Element{"figcaption", Role::block},
    Element{"form", Role::block},       Element{"fieldset", Role::block},
    Element{"details", Role::block},    Element{"summary", Role::block},
    Element{"dl", Role::block},         Element{"dt", Role::block},
    Element{"dd", Role::block},         Element{"ul", Role::block},
    Element{"ol", Role::block},         Element{"center", Role::block},
    Element{"hr", Role::block},         Element{"caption", Role::block},
    Element{"body", Role::block},       Element{"li", Role::item},
    Element{"br", Role::line_break},    Element{"b", Role::bold},
    Element{"strong", Role::bold},      Element{"table", Role::table},
    Element{"tr", Role::row},           Element{"td", Role::cell},
    Element{"th", Role::cell},          Element{"pre", Role::pre},
};

Role role_of(std::string_view name) {
  for (const Element& e : kElements)
    if (e.name == name) return e.role;
  return Role::inline_;
}

bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

class Walker : public xml::HtmlHandler {
 public:
  explicit Walker(bool plain) : out_(plain) {}

  void text(std::string_view text) override {
    if (skip_ > 0) return;
    if (pre_ > 0) {
      // Preformatted text keeps its lines and spaces.
      size_t start = 0;
      // Each '\n' becomes a line break between pieces: "a\nb" gives text "a", a break, then text
      // "b"; a trailing '\n' adds a break and an empty piece.
      while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out_.text(text.substr(start, end - start), bold_ > 0);
        if (end == text.size()) break;
        out_.line_break();
        start = end + 1;
      }
      return;
    }
    // Runs of HTML white space read as one space.
    collapsed_.clear();
    // collapsed_ is a reused buffer; "a \n\t b" becomes "a b", and a leading or trailing run is
    // kept as a single space.
    for (char c : text) {
      if (is_html_space(c)) {
        if (collapsed_.empty() || collapsed_.back() != ' ') collapsed_ += ' ';
      } else {
        collapsed_ += c;
      }
    }
    out_.text(collapsed_, bold_ > 0);
  }

  void start(std::string_view name) override {
    // Inside a skipped element each start deepens skip_ and each end lessens it, so output resumes
    // only once ends have balanced every start since the skipped element opened.
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    switch (role_of(name)) {
      case Role::skip:
        skip_ = 1;
        break;
      case Role::heading:
        // The level is the digit in the name: "h3" gives 3.
        out_.start_block(name[1] - '0');
        break;
      case Role::block:
        out_.start_block();
        break;
      case Role::item:
        out_.start_block(0, true);
        break;
      case Role::line_break:
        out_.line_break();
        break;
      case Role::bold:
        ++bold_;
        break;
      case Role::table:
        out_.start_table();
        break;
      case Role::row:
        out_.start_row();
        break;
      case Role::cell:
        out_.start_cell();
        break;
      case Role::pre:
        // pre opens a block and deepens a counter, so nested pre elements keep their spacing until
        // the outermost one ends.
        out_.start_block();
        ++pre_;
        break;
      case Role::inline_:
        break;
    }
  }

  void end(std::string_view name) override {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    // line_break and cell need nothing at their end; a skipped element's end is handled by the
    // skip_ branch above.
    switch (role_of(name)) {
      case Role::heading:
      case Role::block:
      case Role::item:
        out_.end_block();
        break;
      case Role::bold:
        --bold_;
        break;
      case Role::table:
        out_.end_table();
        break;
      case Role::row:
        out_.end_row();
        break;
      case Role::pre:
        --pre_;
        out_.end_block();
        break;
      default:
        break;
    }
  }

  // Callable only on an rvalue, because the writer is moved out.
  std::string finish() && { return std::move(out_).finish(); }

 private:
  MarkdownWriter out_;
  std::string collapsed_;
  int skip_ = 0;  // depth inside a skipped element
  int bold_ = 0;
  int pre_ = 0;
};

Result<std::string> convert(std::string_view utf8, bool plain) {
  Walker walker(plain);
  // A parse failure returns the parser's error and drops everything written so far.
  if (auto ok = xml::read_html(utf8, walker); !ok) return std::unexpected(ok.error());
  return std::move(walker).finish();
}

}  // namespace

Result<std::string> html_to_markdown(std::string_view utf8) {
  return convert(utf8, false);
}

Result<std::string> html_to_text(std::string_view utf8) {
  return convert(utf8, true);
}

}  // namespace kivo::import
