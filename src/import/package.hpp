// The zip packages of the Office Open XML family (xlsx, xlsm, xlam, xlsb,
// docx, pptx): part names and the relationships that lead from one part to
// another.
// Part names are the zip entries' names, without a leading "/".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/xml.hpp"
#include "base/zip.hpp"

namespace kivo::import {

struct Relationship {
  std::string id;
  std::string type;    // the type URI
  std::string target;  // the part it leads to, resolved
};

// The relationships of `part` ("" for the package itself), read from its
// .rels part; none when that part is missing. External targets are left out.
Result<std::vector<Relationship>> read_relationships(const zip::Archive& archive,
                                                     std::string_view part);
// `target` as written in `part`'s relationships, resolved to a part name.
std::string resolve_target(std::string_view part, std::string_view target);
// True when `type` ends with "/{kind}" (both the transitional and the
// strict namespaces of relationship types end the same).
bool relationship_is(const Relationship& relationship, std::string_view kind);
// The first relationship of that kind, if any.
const Relationship* find_relationship(const std::vector<Relationship>& relationships,
                                      std::string_view kind);

// A streaming XML reader over the entry `part`, inflated as it is read.
Result<xml::Reader> stream_xml(const zip::Archive& archive, const std::string& part);

// What a walk over a part sees, in document order.
class PartWalker {
 public:
  virtual ~PartWalker() = default;
  virtual void start(const xml::Reader& reader) = 0;  // empty elements too
  virtual void end(const xml::Reader& reader) = 0;
  virtual void text(std::string_view text) = 0;
};

// Reads every node of `reader` into `walker`, except the content of
// mc:Fallback (a copy of the mc:Choice before it, for older readers).
Result<> walk_part(xml::Reader& reader, PartWalker& walker);

// The workbook part the package names as its main document.
Result<std::string> workbook_part(const zip::Archive& archive);

}  // namespace kivo::import
