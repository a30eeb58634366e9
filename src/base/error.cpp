/*
 * Adds context to an Error and renders its chain. context puts the new message in front, copying
 * the chain when called on an lvalue and reusing it on an rvalue; describe and joined both walk
 * the chain outermost first.
 */
#include "base/error.hpp"

#include <fmt/format.h>

namespace kivo {

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, size_t indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent, ' ');
    start = nl + 1;
  }
}

}  // namespace

// The chain always holds at least one message, since the constructor pushes one. For {"a", "b",
// "c"} the result is "a", a blank line, "Caused by:", then "    0: b" and "    1: c".
std::string Error::describe() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    ";
    append_indented(out, chain_[1], 4);
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += fmt::format("\n{:>5}: ", i - 1);
    append_indented(out, chain_[i], 7);
  }
  return out;
}

std::string Error::joined(std::string_view separator) const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += separator;
    out += chain_[i];
  }
  return out;
}

}  // namespace kivo
