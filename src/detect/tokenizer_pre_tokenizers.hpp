// The pre-tokenizers of tokenizer.json, the stage after normalizing: each
// cuts the pieces that hold no tokens yet into smaller pieces (the
// byte-level one also rewrites each byte as a printable character), so that
// the model sees one word-like piece at a time. Empty pieces are dropped. A
// pre-tokenizer is read-only once read and may be shared between threads.
#pragma once

#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "detect/tokenizer_models.hpp"

namespace kivo::detect {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual Result<> apply(std::vector<Piece>& pieces) const = 0;
};

// Reads the "pre_tokenizer" object; throws tokenizer_json::DefinitionError.
std::unique_ptr<PreTokenizer> read_pre_tokenizer(const json::Value& spec);

}  // namespace kivo::detect
