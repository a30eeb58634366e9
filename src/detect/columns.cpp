// Entry point the detection module fills; until then it finds no column.
#include "detect/columns.hpp"

#include "base/unicode.hpp"
#include "store/meta.hpp"

namespace kivo::detect {

Result<std::vector<Detection>> detect_identifier_columns(
    const std::filesystem::path& dataset_folder) {
  auto meta = store::load_meta(dataset_folder);
  if (!meta) return std::unexpected(meta.error());
  return std::vector<Detection>{};
}

bool is_free_text(std::span<const std::string> values) {
  if (values.empty()) return false;
  size_t sentences = 0, chars = 0;
  for (const std::string& value : values) {
    if (unicode::split_white_space(value).size() >= 3) ++sentences;
    chars += utf8::length(value);
  }
  const double n = static_cast<double>(values.size());
  return static_cast<double>(sentences) / n >= 0.3 || static_cast<double>(chars) / n >= 40;
}

}  // namespace kivo::detect
