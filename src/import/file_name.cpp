/*
 * Splits a path's native string on '/' to find its last name, then takes the extension and stem
 * from that name's last '.'; every public function repeats this lookup and decodes its piece to
 * UTF-8 only at the end.
 */
#include "import/file_name.hpp"

#include <string_view>

#include "base/unicode.hpp"

namespace kivo::import {

namespace {

std::optional<std::string_view> last_name(std::string_view path) {
  std::optional<std::string_view> last;
  size_t start = 0;
  // Looping while start <= size also visits the empty piece after a trailing '/': "a/./" yields
  // "a", "./" yields ".", "/" yields nothing.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    // "." stands for its folder: only a path that is nothing else ends in it.
    if (!piece.empty() && (piece != "." || !last)) last = piece;
    start = end + 1;
  }
  if (!last || *last == "." || *last == "..") return std::nullopt;
  return last;
}

// The position of the '.' that starts the extension, if the name has one.
std::optional<size_t> extension_dot(std::string_view name) {
  size_t dot = name.rfind('.');
  // A leading dot is not an extension: ".csv" has none, while "..x" has extension "x" and stem
  // ".".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

}  // namespace

std::optional<std::string> last_component(const std::filesystem::path& path) {
  auto name = last_name(path.native());
  if (!name) return std::nullopt;
  return utf8::lossy(*name);
}

std::optional<std::string> extension(const std::filesystem::path& path) {
  auto name = last_name(path.native());
  if (!name) return std::nullopt;
  auto dot = extension_dot(*name);
  if (!dot) return std::nullopt;
  return utf8::lossy(name->substr(*dot + 1));
}

std::optional<std::string> stem(const std::filesystem::path& path) {
  auto name = last_name(path.native());
  if (!name) return std::nullopt;
  auto dot = extension_dot(*name);
  return utf8::lossy(dot ? name->substr(0, *dot) : *name);
}

std::string display(const std::filesystem::path& path) {
  return utf8::lossy(path.native());
}

}  // namespace kivo::import
