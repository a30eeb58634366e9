// The normalizers of tokenizer.json, the first stage of encoding: each
// rewrites a piece of text in place (Unicode forms, lower case, stripping,
// replacing), every byte of the result still aligned to the original bytes
// it came from. A normalizer is read-only once read and may be shared
// between threads.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "base/json.hpp"
#include "detect/normalized_text.hpp"

namespace kivo::detect {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual Result<> normalize(NormalizedText& text) const = 0;
};

// Reads the "normalizer" object; throws tokenizer_json::DefinitionError.
std::unique_ptr<Normalizer> read_normalizer(const json::Value& spec);

}  // namespace kivo::detect
