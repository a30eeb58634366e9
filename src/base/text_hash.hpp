// The hash of the project's text-keyed maps and sets: keys held as
// std::string are looked up by std::string_view without a copy (pair it
// with std::equal_to<>).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace kivo {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace kivo
