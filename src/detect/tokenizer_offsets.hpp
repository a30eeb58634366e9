// The last stage of encoding, after the model: each token's range of the
// rewritten text given back as a byte range of the original, then the offset
// trimming that tokenizer.json's post-processors ask for (without special
// tokens it is all they do): a byte-level token's leading and trailing spaces
// are taken out of its range.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "detect/tokenizer_models.hpp"

namespace kivo::detect {

// Reads the "post_processor" object into `trims`: one entry per offset trim,
// its add_prefix_space. Throws tokenizer_json::DefinitionError.
void read_post_processor(const json::Value& spec, std::vector<bool>& trims);

// The tokens of `pieces`, in order: their ids, and their ranges of the
// original text.
void append_tokens(const std::vector<Piece>& pieces, std::vector<uint32_t>& ids,
                   std::vector<Offsets>& offsets);

// Applies `trims` to `offsets` (one per id of `ids`); `token_text` gives an
// id's token text.
void trim_offsets(const std::vector<bool>& trims, const std::vector<uint32_t>& ids,
                  std::vector<Offsets>& offsets,
                  const std::function<std::string_view(uint32_t)>& token_text);

}  // namespace kivo::detect
