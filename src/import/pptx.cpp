/*
 * Converts a PowerPoint package into Markdown text. slide_order reads the presentation part and
 * its relationships to list the slide parts in the order of the slide ID list. convert_pptx then
 * streams each slide's XML through walk_part into a new SlideWalker, and every walker writes into
 * one shared MarkdownWriter. The walker tracks the placeholder type, bullets, bold runs and
 * whether it is inside a text element, and opens a block lazily on the first text or line break of
 * each paragraph. After each slide, the size of the output so far is checked against what one
 * stored value may hold.
 */
#include "import/pptx.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "base/xml.hpp"
#include "base/zip.hpp"
#include "import/file_name.hpp"
#include "import/markdown.hpp"
#include "import/package.hpp"
#include "store/sandbox.hpp"

namespace kivo::import {

namespace {

constexpr std::string_view kPresentationNs =
    "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view kDrawingNs = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kRelationshipNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPresentation = "ppt/presentation.xml";
// In the error message this is shown in MiB by shifting right by 20, which truncates to whole MiB.
constexpr size_t kMaxTextBytes = store::kValueBytes;

// The slides' part names in the presentation's order.
Result<std::vector<std::string>> slide_order(const zip::Archive& archive) {
  auto relationships = read_relationships(archive, kPresentation);
  if (!relationships) return std::unexpected(relationships.error());
  auto bytes = archive.read(kPresentation);
  if (!bytes) return std::unexpected(bytes.error());
  auto presentation = xml::parse_xml(*bytes, kPresentation);
  if (!presentation) return std::unexpected(presentation.error());
  std::vector<std::string> slides;
  xml::Node list = presentation->root().child("sldIdLst");
  // When the presentation has no sldIdLst, the loop sees no nodes, so the result is an empty slide
  // order rather than an error.
  for (xml::Node n = list ? list.first_child() : xml::Node(); n; n = n.next_sibling()) {
    if (n.kind() != xml::Kind::element || n.name() != "sldId") continue;
    // The relationship id is read in the relationships namespace, and an sldId without one is
    // skipped.
    auto id = n.attribute("id", kRelationshipNs);
    if (!id) continue;
    // Every relationship whose id matches is appended, so a matching id on several relationships
    // adds several slides.
    for (const Relationship& r : *relationships)
      if (r.id == *id) slides.push_back(r.target);
  }
  return slides;
}

class SlideWalker : public PartWalker {
 public:
  explicit SlideWalker(MarkdownWriter& out) : out_(out) {}

  void text(std::string_view text) override {
    if (in_t_) content(text);
  }

  void start(const xml::Reader& reader) override {
    std::string_view ns = reader.namespace_uri();
    std::string_view name = reader.name();
    bool empty = reader.is_empty_element();
    if (ns == kPresentationNs) {
      // Each shape starts out as a non-title; a ph element inside it with type title or ctrTitle
      // marks it as a title until the shape ends.
      if (name == "sp") {
        title_ = false;
      } else if (name == "ph") {
        auto type = reader.attribute("type");
        title_ = type == "title" || type == "ctrTitle";
      }
    } else if (ns == kDrawingNs) {
      if (name == "p") {
        // Only a paragraph with content resets the flags; clearing started_ makes the next text or
        // break open a new block.
        if (!empty) {
          started_ = false;
          bullet_ = false;
        }
      } else if (name == "buChar" || name == "buAutoNum") {
        bullet_ = true;
      } else if (name == "buNone") {
        bullet_ = false;
      } else if (name == "r" || name == "fld") {
        bold_ = false;
      } else if (name == "rPr") {
        auto b = reader.attribute("b");
        bold_ = b == "1" || b == "true";
      } else if (name == "t") {
        // Text is collected only between the start and end of a non-empty t element.
        in_t_ = !empty;
      } else if (name == "br") {
        // A break opens the paragraph's block first, so a paragraph that begins with a break still
        // gets its block before the break is written.
        begin();
        out_.line_break();
      } else if (name == "tbl") {
        if (!empty) out_.start_table();
      } else if (name == "tr") {
        if (!empty) out_.start_row();
      } else if (name == "tc") {
        out_.start_cell();
      }
    }
  }

  void end(const xml::Reader& reader) override {
    std::string_view ns = reader.namespace_uri();
    std::string_view name = reader.name();
    if (ns == kPresentationNs && name == "sp") {
      title_ = false;
    } else if (ns == kDrawingNs) {
      if (name == "p") {
        out_.end_block();
      } else if (name == "t") {
        in_t_ = false;
      } else if (name == "tbl") {
        out_.end_table();
      } else if (name == "tr") {
        out_.end_row();
      }
    }
  }

 private:
  void begin() {
    if (started_) return;
    started_ = true;
    // A title paragraph becomes a level-1 block and never a bullet, even when a bullet marker was
    // seen.
    out_.start_block(title_ ? 1 : 0, !title_ && bullet_);
  }

  void content(std::string_view text) {
    begin();
    out_.text(text, bold_);
  }

  MarkdownWriter& out_;
  bool title_ = false;
  bool started_ = false;
  bool bullet_ = false;
  bool bold_ = false;
  bool in_t_ = false;
};

}  // namespace

Result<std::string> convert_pptx(const std::filesystem::path& path) {
  auto archive = zip::Archive::open(path);
  if (!archive) return std::unexpected(archive.error());
  auto slides = slide_order(*archive);
  if (!slides)
    return std::unexpected(
        slides.error().context(fmt::format("{}: not a PowerPoint presentation", display(path))));
  MarkdownWriter out;
  for (const std::string& slide : *slides) {
    auto reader = stream_xml(*archive, slide);
    if (!reader) return std::unexpected(reader.error().context(fmt::format("reading {}", slide)));
    // A fresh walker per slide keeps title, bullet and bold state from leaking across slides,
    // while the writer carries the text forward.
    SlideWalker walker(out);
    if (auto ok = walk_part(*reader, walker); !ok) return std::unexpected(ok.error());
    // Closes any block still open at the slide's end, so slides never share a block.
    out.end_block();
    // A slide may be listed any number of times, each time read again: the
    // text is bounded by what its one value in the table of documents may hold.
    if (out.size() > kMaxTextBytes) {
      return fail(fmt::format("{}: its text is longer than the {} MiB a document may hold",
                              display(path), kMaxTextBytes >> 20));
    }
  }
  return std::move(out).finish();
}

}  // namespace kivo::import
