/*
 * Converts a Word file into Markdown text. It opens the file as a zip archive, starts a stream
 * over word/document.xml, and reads word/styles.xml in full into a table of styles keyed by id.
 * DocumentWalker then makes one pass over the document stream and sends paragraphs, runs, breaks
 * and tables to a MarkdownWriter. Each paragraph's heading level, bullet and bold text come from
 * its own properties when it has them; otherwise they come from its style and the styles that
 * style is based on.
 */
#include "import/docx.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string_view>

#include "base/unicode.hpp"
#include "base/xml.hpp"
#include "base/zip.hpp"
#include "import/file_name.hpp"
#include "import/markdown.hpp"
#include "import/package.hpp"

namespace kivo::import {

namespace {

constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kStrictWordNs = "http://purl.oclc.org/ooxml/wordprocessingml/main";
// Style chains are short; a cycle or an absurd chain ends here.
constexpr int kMaxChain = 32;

bool is_word(std::string_view ns) {
  return ns == kWordNs || ns == kStrictWordNs;
}

// "0", "false" and "off" turn a toggle off; no value turns it on.
bool toggle_on(const std::optional<std::string>& val) {
  // A toggle element with no w:val, such as a bare w:b, counts as on; "1", "true" or any other
  // value also counts as on.
  return !val || !(*val == "0" || *val == "false" || *val == "off");
}

std::optional<int> parse_level(std::string_view text) {
  // Only one or two decimal digits are accepted, so "10" gives 10, while "007", "-1" and "" give
  // nothing.
  if (text.empty() || text.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

struct Style {
  std::string based_on;
  std::optional<int> heading;    // from the name "heading N"
  std::optional<int> outline;    // w:outlineLvl, 0-based
  std::optional<bool> numbered;  // w:numPr present (numId 0: explicitly not)
  std::optional<bool> bold;
};

struct Styles {
  std::map<std::string, Style, std::less<>> by_id;
  std::string default_paragraph;

  const Style* find(std::string_view id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &it->second;
  }

  // Heading level (0 for none) of a paragraph style, through its chain.
  int heading(std::string_view id) const {
    const Style* s = find(id);
    // The first style in the basedOn chain that sets the value decides it. The walk stops after 32
    // steps, so a cycle where A is based on B and B on A ends with 0.
    for (int i = 0; s && i < kMaxChain; ++i, s = find(s->based_on)) {
      if (s->heading) return *s->heading;
      // Outline levels are 0-based, so level 0 gives heading 1 and level 8 gives heading 9; level
      // 9 or more gives no heading.
      if (s->outline) return *s->outline < 9 ? *s->outline + 1 : 0;
    }
    return 0;
  }
  bool numbered(std::string_view id) const {
    const Style* s = find(id);
    for (int i = 0; s && i < kMaxChain; ++i, s = find(s->based_on))
      if (s->numbered) return *s->numbered;
    return false;
  }
  bool bold(std::string_view id) const {
    const Style* s = find(id);
    for (int i = 0; s && i < kMaxChain; ++i, s = find(s->based_on))
      if (s->bold) return *s->bold;
    return false;
  }
};

std::optional<std::string> word_attribute(xml::Node node, std::string_view name) {
  // The transitional namespace is tried first, then the strict one.
  if (auto v = node.attribute(name, kWordNs)) return v;
  return node.attribute(name, kStrictWordNs);
}

// The w:val of a child element, when the child is there.
std::optional<std::optional<std::string>> child_val(xml::Node parent, std::string_view name) {
  // The outer optional is empty when there is no such child. The inner one is empty when the child
  // is there but has no w:val, which toggle_on reads as on.
  for (xml::Node n = parent.first_child(); n; n = n.next_sibling())
    if (n.kind() == xml::Kind::element && is_word(n.namespace_uri()) && n.name() == name)
      return word_attribute(n, "val");
  return std::nullopt;
}

std::optional<int> heading_of_name(std::string_view name) {
  std::string lower = unicode::to_lower(name);
  std::string_view rest = lower;
  if (!rest.starts_with("heading ")) return std::nullopt;
  auto level = parse_level(rest.substr(8));
  // Only names "heading 1" to "heading 9" count, compared case-insensitively.
  if (!level || *level < 1 || *level > 9) return std::nullopt;
  return level;
}

Result<Styles> read_styles(const zip::Archive& archive) {
  Styles styles;
  // A package without styles.xml gives no styles: no heading, bullet or bold comes from any style,
  // and no default paragraph style is set.
  if (!archive.contains("word/styles.xml")) return styles;
  auto bytes = archive.read("word/styles.xml");
  if (!bytes) return std::unexpected(bytes.error());
  auto doc = xml::parse_xml(*bytes, "word/styles.xml");
  if (!doc) return std::unexpected(doc.error());
  for (xml::Node n = doc->root().first_child(); n; n = n.next_sibling()) {
    // Only w:style elements that are direct children of the root are read.
    if (n.kind() != xml::Kind::element || !is_word(n.namespace_uri()) || n.name() != "style")
      continue;
    auto id = word_attribute(n, "styleId");
    if (!id) continue;
    Style style;
    if (auto name = child_val(n, "name"); name && *name) style.heading = heading_of_name(**name);
    if (auto based = child_val(n, "basedOn"); based && *based) style.based_on = **based;
    if (xml::Node ppr = n.child("pPr")) {
      if (auto lvl = child_val(ppr, "outlineLvl"); lvl && *lvl) style.outline = parse_level(**lvl);
      if (xml::Node num = ppr.child("numPr")) {
        auto id_val = child_val(num, "numId");
        // A w:numPr marks the style numbered unless its numId is "0"; a numPr without a numId
        // still counts as numbered.
        style.numbered = !(id_val && *id_val && **id_val == "0");
      }
    }
    if (xml::Node rpr = n.child("rPr")) {
      if (auto b = child_val(rpr, "b")) style.bold = toggle_on(*b);
    }
    auto type = word_attribute(n, "type");
    // The default paragraph style needs a w:default that is present and not switched off; if
    // several styles qualify, the last one read wins.
    if (type == "paragraph" && toggle_on(word_attribute(n, "default")) &&
        word_attribute(n, "default"))
      styles.default_paragraph = *id;
    // emplace keeps the first style of any repeated id.
    styles.by_id.emplace(std::move(*id), std::move(style));
  }
  return styles;
}

// One pass over the document part.
class DocumentWalker : public PartWalker {
 public:
  explicit DocumentWalker(const Styles& styles) : styles_(styles) {}

  Result<std::string> run(xml::Reader& reader) {
    if (auto ok = walk_part(reader, *this); !ok) return std::unexpected(ok.error());
    return std::move(out_).finish();
  }

  void text(std::string_view text) override {
    // Only text inside w:t is kept; text inside any other element is dropped.
    if (in_t_) content(text);
  }

  void end(const xml::Reader& reader) override {
    if (is_word(reader.namespace_uri())) end(reader.name());
  }

  void start(const xml::Reader& reader) override {
    std::string_view name = reader.name();
    bool empty = reader.is_empty_element();
    if (!is_word(reader.namespace_uri())) return;
    if (name == "p") {
      if (empty) return;
      // Only the outermost paragraph opens a block; a nested one only starts a new line, and only
      // after the block has started.
      if (paragraph_depth_++ > 0) {
        // A paragraph inside a paragraph (a text box): a new line of it.
        if (started_) out_.line_break();
        return;
      }
      style_.clear();
      numbered_.reset();
      outline_.reset();
      started_ = false;
    } else if (name == "pPr") {
      in_ppr_ = !empty;
    } else if (in_ppr_ && paragraph_depth_ == 1) {
      if (name == "pStyle") {
        style_ = reader.attribute("val", reader.namespace_uri()).value_or("");
      } else if (name == "numId") {
        // numId "0" turns numbering off; any other value, or a missing w:val, turns it on.
        numbered_ = reader.attribute("val", reader.namespace_uri()) != "0";
      } else if (name == "numPr" && !numbered_) {
        numbered_ = true;
      } else if (name == "outlineLvl") {
        outline_ = parse_level(reader.attribute("val", reader.namespace_uri()).value_or(""));
      }
    } else if (name == "r") {
      // Each run starts out not bold; its w:b or w:rStyle then sets the value, and whichever comes
      // later in the rPr wins.
      run_bold_ = false;
    } else if (name == "rPr") {
      in_rpr_ = !empty;
    } else if (in_rpr_) {
      if (name == "b") run_bold_ = toggle_on(reader.attribute("val", reader.namespace_uri()));
      if (name == "rStyle")
        run_bold_ = styles_.bold(reader.attribute("val", reader.namespace_uri()).value_or(""));
    } else if (name == "t") {
      in_t_ = !empty;
    } else if (name == "tab" || name == "ptab") {
      content("\t");
    } else if (name == "br" || name == "cr") {
      // begin comes first so that a break at the very start of a paragraph still opens its block.
      begin();
      out_.line_break();
    } else if (name == "noBreakHyphen") {
      content("-");
    } else if (name == "tbl") {
      if (!empty) out_.start_table();
    } else if (name == "tr") {
      if (!empty) out_.start_row();
    } else if (name == "tc") {
      out_.start_cell();
    }
  }

 private:
  void end(std::string_view name) {
    if (name == "p") {
      // The check on depth keeps a stray closing w:p from driving the depth below zero.
      if (paragraph_depth_ > 0 && --paragraph_depth_ == 0) out_.end_block();
    } else if (name == "pPr") {
      in_ppr_ = false;
    } else if (name == "rPr") {
      in_rpr_ = false;
    } else if (name == "t") {
      in_t_ = false;
    } else if (name == "tbl") {
      out_.end_table();
    } else if (name == "tr") {
      out_.end_row();
    }
  }

  // The paragraph's block opens with its first content, once its
  // properties are known.
  void begin() {
    // Content outside any paragraph is written without opening a block.
    if (started_ || paragraph_depth_ == 0) return;
    started_ = true;
    std::string_view style = style_.empty() ? styles_.default_paragraph : style_;
    int heading = styles_.heading(style);
    // An outlineLvl set directly on the paragraph overrides whatever heading its style gives.
    if (outline_) heading = *outline_ < 9 ? *outline_ + 1 : 0;
    bool bullet = numbered_ ? *numbered_ : styles_.numbered(style);
    // Markdown has six heading levels, so heading 8 is written as 6; a heading is never also a
    // bullet.
    out_.start_block(std::min(heading, 6), heading == 0 && bullet);
  }

  void content(std::string_view text) {
    begin();
    out_.text(text, run_bold_);
  }

  const Styles& styles_;
  MarkdownWriter out_;
  int paragraph_depth_ = 0;
  bool started_ = false;
  bool in_ppr_ = false;
  bool in_rpr_ = false;
  bool in_t_ = false;
  bool run_bold_ = false;
  std::string style_;
  std::optional<bool> numbered_;
  std::optional<int> outline_;
};

}  // namespace

Result<std::string> convert_docx(const std::filesystem::path& path) {
  auto archive = zip::Archive::open(path);
  if (!archive) return std::unexpected(archive.error());
  // The document part is opened before styles are read, so a file without word/document.xml fails
  // as "not a Word document".
  auto reader = stream_xml(*archive, "word/document.xml");
  if (!reader)
    return std::unexpected(
        reader.error().context(fmt::format("{}: not a Word document", display(path))));
  auto styles = read_styles(*archive);
  if (!styles) return std::unexpected(styles.error());
  DocumentWalker walker(*styles);
  return walker.run(*reader);
}

}  // namespace kivo::import
