// Tokenizers read from tokenizer.json files. A text is encoded into token ids
// with, for each token, the byte range of the text it stands for (end
// exclusive; empty for a token that stands for no byte). Encoding adds no
// special tokens and neither truncates nor pads, whatever the file sets: the
// caller bounds what it hands on. A Tokenizer is read-only once built and may
// be shared between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "detect/normalized_text.hpp"

namespace kivo::detect {

struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<Offsets> offsets;  // byte ranges of the encoded text, one per id
};

class Tokenizer {
 public:
  // Reads a definition; a component of a type this reader does not know, or
  // any other fault, is an Error that says what it found.
  static Result<Tokenizer> parse(std::string_view definition);
  // parse() of the whole file at `path`.
  static Result<Tokenizer> read(const std::filesystem::path& path);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The id of a token text: the added tokens first, then the vocabulary.
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  // Encodes valid UTF-8 text (anything else is an Error).
  Result<Encoding> encode(std::string_view text) const;

  struct Parts;

 private:
  explicit Tokenizer(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace kivo::detect
