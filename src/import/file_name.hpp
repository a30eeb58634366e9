// The parts of a file's path that the import goes by, as UTF-8 text (bytes
// that are not UTF-8 become U+FFFD). One rule for all of them: the last
// component is the path's last name once empty and "." components are
// dropped; there is none for an empty path, a root, "." or a path ending in
// "..". Its extension is what follows its last '.', its stem what precedes
// it; a name without '.', or whose only '.' is its first character (".csv"),
// has no extension and is its own stem. "x." has the empty extension.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kivo::import {

std::optional<std::string> last_component(const std::filesystem::path& path);
// The extension as it stands (not lower-cased).
std::optional<std::string> extension(const std::filesystem::path& path);
std::optional<std::string> stem(const std::filesystem::path& path);
// The whole path as text, for messages.
std::string display(const std::filesystem::path& path);

}  // namespace kivo::import
