/*
 * Finds which post-processors trim offsets and maps tokens back to the original text.
 * append_tokens flattens piece tokens into ids and original byte ranges; trim_offsets then narrows
 * each range by the spacing at its token's ends, once per entry read_post_processor collected.
 */
#include "detect/tokenizer_offsets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/unicode.hpp"

namespace kivo::detect {

using namespace tokenizer_json;

// Each RobertaProcessing or ByteLevel processor with trim_offsets adds its add_prefix_space flag;
// both flags default to true.
void read_post_processor(const json::Value& spec, std::vector<bool>& trims) {
  std::string type = type_of(spec);
  if (type == "Sequence") {
    const json::Value& list = member(spec, "processors", "Sequence");
    if (!list.is_array()) throw DefinitionError("Sequence: `processors` must be a list");
    for (const json::Value& step : list) read_post_processor(step, trims);
    return;
  }
  if (type == "TemplateProcessing" || type == "BertProcessing") return;
  if (type == "RobertaProcessing" || type == "ByteLevel") {
    if (flag(spec, "trim_offsets", true)) trims.push_back(flag(spec, "add_prefix_space", true));
    return;
  }
  throw DefinitionError(fmt::format("unknown post-processor type `{}`", type));
}

void append_tokens(const std::vector<Piece>& pieces, std::vector<uint32_t>& ids,
                   std::vector<Offsets>& offsets) {
  for (const Piece& piece : pieces) {
    for (const Token& token : piece.tokens) {
      ids.push_back(token.id);
      offsets.push_back(piece.text.original_range(token.offsets.first, token.offsets.second));
    }
  }
}

void trim_offsets(const std::vector<bool>& trims, const std::vector<uint32_t>& ids,
                  std::vector<Offsets>& offsets,
                  const std::function<std::string_view(uint32_t)>& token_text) {
  // Each entry is a full pass. U+0120 and white space at the ends move the start forward and the
  // end back, never past each other; a first token keeps a single leading space when prefix spaces
  // are added. Example: (5,11) with one leading space becomes (6,11).
  for (bool add_prefix_space : trims) {
    for (size_t i = 0; i < ids.size(); ++i) {
      std::u32string token = utf8::decode(token_text(ids[i]));
      auto space = [](char32_t c) { return c == 0x120 || unicode::is_white_space(c); };
      size_t lead = 0, trail = 0;
      while (lead < token.size() && space(token[lead])) ++lead;
      while (trail < token.size() && space(token[token.size() - 1 - trail])) ++trail;
      Offsets& o = offsets[i];
      if (lead > 0) {
        bool first = i == 0 || o.first == 0;
        if (!(first && add_prefix_space && lead == 1)) o.first = std::min(o.first + lead, o.second);
      }
      if (trail > 0 && o.second >= trail) o.second = std::max(o.second - trail, o.first);
    }
  }
}

}  // namespace kivo::detect
