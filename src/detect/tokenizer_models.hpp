// The vocabulary models of tokenizer.json (BPE, Unigram, WordPiece,
// WordLevel), and the piece of text and the reading helpers that the
// tokenizer's other stages share.
// A model cuts one piece of rewritten text into tokens whose offsets are byte
// ranges of that piece.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/pattern.hpp"
#include "base/text_hash.hpp"
#include "detect/normalized_text.hpp"

namespace kivo::detect {

struct Token {
  uint32_t id;
  Offsets offsets;  // within the piece the model was given
};

// One piece of the text on its way through the tokenizer: once it holds its
// tokens (an added token, or the model's), nothing after splits or rewrites it.
struct Piece {
  NormalizedText text;
  bool done = false;
  std::vector<Token> tokens;
};

class TokenModel {
 public:
  virtual ~TokenModel() = default;
  // Appends the tokens of `piece` (not empty) to `out`.
  virtual Result<> tokenize(std::string_view piece, std::vector<Token>& out) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  // The token's text, or empty for an id the vocabulary lacks.
  virtual std::string_view id_to_token(uint32_t id) const = 0;
};

namespace tokenizer_json {

// A definition the tokenizer does not accept. It is thrown only while a
// tokenizer.json is read and caught where reading began, which turns it into
// the Error: the format nests deeply and a failure anywhere ends the read.
struct DefinitionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const json::Value& member(const json::Value& object, const char* key, const char* where);
bool flag(const json::Value& object, const char* key, bool otherwise);
std::optional<std::string> text(const json::Value& object, const char* key);
uint32_t id(const json::Value& value, const char* where);
// The "type" of a component, or empty when it has none.
std::string type_of(const json::Value& object);
// A pattern of a component: {"String": text} (taken literally; an empty one
// never matches) or {"Regex": text}, compiled as written.
std::optional<Pattern> read_pattern(const json::Value& component, const char* where);

}  // namespace tokenizer_json

using IdMap = std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>;

// Reads the "model" object; throws DefinitionError.
std::unique_ptr<TokenModel> read_model(const json::Value& model);

}  // namespace kivo::detect
