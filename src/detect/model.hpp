// The token-classification model that finds identifiers no pattern
// describes (names of people, streets, organisations) inside free text.
// Preparation loads it once per build, only when there is free text to
// rewrite, and runs it once per text cell.
//
// This build carries no model runtime: load_identifier_model always answers
// that no model is installed, so no TokenClassifier is ever made.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "detect/span.hpp"

namespace kivo::detect {

// A loaded model, owned by whoever loaded it.
class TokenClassifier {
 private:
  TokenClassifier() = default;
};

// No model (nullopt), the loaded model, or the error of loading it.
Result<std::optional<TokenClassifier>> load_identifier_model();

// The entities of `text` in text order.
Result<std::vector<Entity>> detect_entities(const TokenClassifier& model, std::string_view text);
// The same without the kinds age, date, organization and date_of_birth.
Result<std::vector<Entity>> detect_entities_filtered(const TokenClassifier& model,
                                                     std::string_view text);

}  // namespace kivo::detect
