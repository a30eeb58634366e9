// The token-classification model that finds identifiers no pattern
// describes (names of people, streets, organisations) inside free text:
// a tokenizer.json, an ONNX model with the inputs "input_ids" and
// "attention_mask" and the output "logits" (59 scores per token), and the
// ONNX Runtime library that runs it. Preparation loads it once per build and
// runs it once per text cell, on one thread; a TokenClassifier is read-only
// while it classifies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "detect/onnx_runtime.hpp"
#include "detect/span.hpp"
#include "detect/tokenizer.hpp"

namespace kivo::detect {

// The model's output classes in order: "O", then "B-" and "I-" of each kind.
extern const std::array<std::string_view, 59> kLabels;

struct TokenClassifier {
  Tokenizer tokenizer;
  onnx::Session session;
  int64_t bos_id;
  int64_t eos_id;
};

// Intra-op threads for a machine with `processors` logical processors: half
// of them, at least 1; 2 when the count is unknown (0).
int model_threads(size_t processors);

// Loads the runtime (once per process, see onnx_runtime.hpp), the tokenizer
// and a session over the model. Errors: the runtime's "cannot load ONNX
// Runtime from {}: {}", the tokenizer's own message, "no <bos> token",
// "no <eos> token", "cannot load the model: {}" or another runtime message.
Result<TokenClassifier> load_token_classifier(const std::filesystem::path& library,
                                              const std::filesystem::path& tokenizer,
                                              const std::filesystem::path& model);

// The entities of `text` in text order: runs of labelled tokens, found in
// windows of 254 tokens that overlap by 64, trimmed of white space.
Result<std::vector<Entity>> detect_entities(const TokenClassifier& model, std::string_view text);
// The same without the kinds age, date, organization and date_of_birth.
Result<std::vector<Entity>> detect_entities_filtered(const TokenClassifier& model,
                                                     std::string_view text);

// The steps of detect_entities, apart for the tests.
namespace entity_steps {

constexpr size_t kWindow = 254;
constexpr size_t kStride = 190;

// The first index of the greatest score (NaN never wins; no finite score
// gives 0).
uint8_t argmax(std::span<const float> scores);

// Runs one window: the labels of tokens start … start + n - 1, in order.
using WindowRun = std::function<Result<std::vector<uint8_t>>(size_t start, size_t n)>;
// The label of each of `count` tokens, from the window in which it has the
// most context.
Result<std::vector<uint8_t>> label_tokens(size_t count, const WindowRun& run);

// Entities from the tokens' labels and byte ranges of `text`.
std::vector<Entity> entities_of(std::string_view text, std::span<const Offsets> offsets,
                                std::span<const uint8_t> labels);

}  // namespace entity_steps

}  // namespace kivo::detect
