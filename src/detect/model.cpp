#include "detect/model.hpp"

namespace kivo::detect {

Result<std::optional<TokenClassifier>> load_identifier_model() {
  return std::optional<TokenClassifier>();
}

Result<std::vector<Entity>> detect_entities(const TokenClassifier&, std::string_view) {
  return std::vector<Entity>();
}

Result<std::vector<Entity>> detect_entities_filtered(const TokenClassifier&, std::string_view) {
  return std::vector<Entity>();
}

}  // namespace kivo::detect
