/*
 * Resolves relationship targets to part names and reads a part's .rels list, from which
 * workbook_part picks the package's main document. read_relationships passes each target through
 * resolve_target against the part that owns the .rels, so callers look parts up by plain zip entry
 * names. stream_xml wraps one zip entry in a pull reader that inflates as it reads, and walk_part
 * drives such a reader into a PartWalker while holding back the content of mc:Fallback. The zip
 * entry is owned jointly by the reader's pull function, so it lives as long as the reader does.
 */
#include "import/package.hpp"

#include <memory>

namespace kivo::import {

// A leading "/" makes the target package-absolute; otherwise it is taken relative to the folder of
// `part`. Example: part "xl/workbook.xml" and target "../docProps/app.xml" join to
// "xl/../docProps/app.xml", which resolves to "docProps/app.xml".
std::string resolve_target(std::string_view part, std::string_view target) {
  std::string joined;
  if (target.starts_with('/')) {
    joined = target.substr(1);
  } else {
    // For the package itself (part ""), rfind finds no slash and the target stands alone.
    const size_t slash = part.rfind('/');
    joined = std::string(slash == std::string_view::npos ? "" : part.substr(0, slash + 1));
    joined += target;
  }
  std::vector<std::string_view> segments;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty segments (from "//" or a trailing "/") and "." are dropped. A ".." at the top is
    // dropped rather than climbing above the root, so "../a" resolves to "a".
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  // The segments are views into `joined`, which must stay alive until they are copied here.
  std::string out;
  for (std::string_view segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

Result<std::vector<Relationship>> read_relationships(const zip::Archive& archive,
                                                     std::string_view part) {
  // Example: part "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and part "" gives
  // "_rels/.rels".
  const size_t slash = part.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? part : part.substr(slash + 1);
  const std::string rels_part = std::string(folder) + "_rels/" + std::string(name) + ".rels";
  std::vector<Relationship> out;
  // A missing .rels part is not an error; the part simply has no relationships.
  if (!archive.contains(rels_part)) return out;
  auto bytes = archive.read(rels_part);
  if (!bytes) return fail(bytes.error());
  auto document = xml::parse_xml(*bytes, rels_part);
  if (!document) return fail(document.error());
  for (xml::Node node = document->root().first_child(); node; node = node.next_sibling()) {
    if (node.kind() != xml::Kind::element || node.name() != "Relationship") continue;
    if (node.attribute("TargetMode") == "External") continue;
    auto id = node.attribute("Id");
    auto type = node.attribute("Type");
    auto target = node.attribute("Target");
    // A relationship lacking Id, Type or Target is skipped rather than failing the whole read.
    if (!id || !type || !target) continue;
    out.push_back({std::move(*id), std::move(*type), resolve_target(part, *target)});
  }
  return out;
}

bool relationship_is(const Relationship& relationship, std::string_view kind) {
  // The check requires a '/' just before the kind, so a type ending in "xofficeDocument" does not
  // match "officeDocument". A type equal to the kind itself fails the size check.
  const std::string_view type = relationship.type;
  return type.size() > kind.size() && type.ends_with(kind) &&
         type[type.size() - kind.size() - 1] == '/';
}

const Relationship* find_relationship(const std::vector<Relationship>& relationships,
                                      std::string_view kind) {
  for (const Relationship& r : relationships)
    if (relationship_is(r, kind)) return &r;
  return nullptr;
}

Result<xml::Reader> stream_xml(const zip::Archive& archive, const std::string& part) {
  auto entry = archive.open_entry(part);
  if (!entry) return fail(entry.error());
  // The entry moves into a shared_ptr so that the reader's callback, which outlives this function,
  // keeps it open.
  auto shared = std::make_shared<zip::Entry>(std::move(*entry));
  return xml::Reader::open(
      [shared](char* buffer, size_t size) { return shared->read(buffer, size); }, part);
}

Result<std::string> workbook_part(const zip::Archive& archive) {
  auto relationships = read_relationships(archive, "");
  if (!relationships) return fail(relationships.error());
  // Only the first officeDocument relationship counts. A target that names no entry in the zip is
  // treated the same as no relationship at all.
  const Relationship* main = find_relationship(*relationships, "officeDocument");
  if (main == nullptr || !archive.contains(main->target))
    return fail("the package names no workbook part");
  return main->target;
}

Result<> walk_part(xml::Reader& reader, PartWalker& walker) {
  constexpr std::string_view kCompatibilityNs =
      "http://schemas.openxmlformats.org/markup-compatibility/2006";
  // -1 means nothing is being skipped. Otherwise it holds the depth of the mc:Fallback start whose
  // content is skipped, up to and including its matching end element at that depth.
  int skip_depth = -1;
  while (true) {
    auto more = reader.next();
    if (!more) return fail(more.error());
    // next() gives false at the end of the document, which ends the walk successfully.
    if (!*more) return {};
    if (skip_depth >= 0) {
      if (reader.kind() == xml::Kind::end_element && reader.depth() == skip_depth) skip_depth = -1;
      continue;
    }
    switch (reader.kind()) {
      case xml::Kind::element:
        if (reader.namespace_uri() == kCompatibilityNs && reader.name() == "Fallback") {
          // An empty Fallback has no end element to wait for, so skipping is not started. The
          // walker still does not see the element.
          if (!reader.is_empty_element()) skip_depth = reader.depth();
          break;
        }
        walker.start(reader);
        break;
      case xml::Kind::end_element:
        walker.end(reader);
        break;
      case xml::Kind::text:
        walker.text(reader.value());
        break;
      case xml::Kind::other:
        break;
    }
  }
}

}  // namespace kivo::import
