/*
 * Builds a Tokenizer from a tokenizer.json definition and encodes text with it. parse checks the
 * document's shape, builds the normalizer, pre-tokenizer, model and post-processor trims, and
 * files the added tokens in two tries: one matched against the raw text, the other against
 * normalized text under each token's normalized form. encode sends one piece covering the whole
 * text through a fixed order of stages (raw added tokens, normalizing, normalized added tokens,
 * pre-tokenizing, the model), then flattens the pieces into ids and byte offsets and trims them.
 * All state lives in Parts, which nothing changes after parse.
 */
#include "detect/tokenizer.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "base/unicode.hpp"
#include "detect/tokenizer_added.hpp"
#include "detect/tokenizer_models.hpp"
#include "detect/tokenizer_normalizers.hpp"
#include "detect/tokenizer_offsets.hpp"
#include "detect/tokenizer_pre_tokenizers.hpp"
#include "platform/files.hpp"

namespace kivo::detect {

using namespace tokenizer_json;

// Everything parse builds, read by encode and token_to_id; the indexes stored in both tries are
// places in `added`.
struct Tokenizer::Parts {
  std::vector<AddedToken> added;
  // Content → id of the first added token with that content; a later duplicate does not replace
  // it.
  IdMap added_ids;
  std::unordered_map<uint32_t, std::string_view> added_texts;
  TokenTrie raw_trie, normalized_trie;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<TokenModel> model;
  std::vector<bool> trims;  // one per offset trim, its add_prefix_space

  // The text of a token id for offset trimming: an added token's content wins over the
  // vocabulary's text for the same id.
  std::string_view token_text(uint32_t id) const {
    auto it = added_texts.find(id);
    return it != added_texts.end() ? it->second : model->id_to_token(id);
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

namespace {

// An absent or null member passes; any other non-object is a DefinitionError.
void check_optional_object(const json::Value& root, const char* key) {
  auto it = root.find(key);
  if (it != root.end() && !it->is_null() && !it->is_object()) {
    throw DefinitionError(fmt::format("`{}` must be an object or null", key));
  }
}

void read_limits(const json::Value& root) {
  // Truncation and padding are read for their form only: encoding applies
  // neither (see the header).
  check_optional_object(root, "truncation");
  check_optional_object(root, "padding");
  auto truncation = root.find("truncation");
  if (truncation != root.end() && truncation->is_object()) {
    auto max = truncation->find("max_length");
    if (max != truncation->end() && !max->is_number_unsigned()) {
      throw DefinitionError("truncation: `max_length` must be a count");
    }
  }
}

}  // namespace

// Malformed JSON gets its own message; DefinitionErrors from the component readers and JSON type
// errors raised while reading are returned as Errors instead of thrown.
Result<Tokenizer> Tokenizer::parse(std::string_view definition) {
  json::Value root;
  try {
    root = json::Value::parse(definition);
  } catch (const json::Value::exception& e) {
    return fail(fmt::format("tokenizer.json is not JSON: {}", e.what()));
  }
  try {
    if (!root.is_object()) throw DefinitionError("a tokenizer definition must be an object");
    auto parts = std::make_unique<Parts>();
    read_limits(root);
    // A null member counts as absent, so a null normalizer means no normalizer.
    auto component = [&](const char* key) -> const json::Value* {
      auto it = root.find(key);
      return it == root.end() || it->is_null() ? nullptr : &*it;
    };
    if (const json::Value* n = component("normalizer")) parts->normalizer = read_normalizer(*n);
    if (const json::Value* p = component("pre_tokenizer")) {
      parts->pre_tokenizer = read_pre_tokenizer(*p);
    }
    const json::Value* model = component("model");
    if (!model) throw DefinitionError("missing field `model`");
    parts->model = read_model(*model);
    if (const json::Value* p = component("post_processor")) read_post_processor(*p, parts->trims);
    // The decoder turns ids back into text, which encoding never does.

    if (const json::Value* list = component("added_tokens")) {
      if (!list->is_array()) throw DefinitionError("`added_tokens` must be a list");
      for (const json::Value& entry : *list) {
        if (!entry.is_object()) throw DefinitionError("an added token must be an object");
        // The id is required; a missing or null content reads as empty and the token is then
        // skipped; `normalized` defaults to true.
        AddedToken token{tokenizer_json::id(member(entry, "id", "added token"), "added token"),
                         text(entry, "content").value_or(""),
                         flag(entry, "single_word", false),
                         flag(entry, "lstrip", false),
                         flag(entry, "rstrip", false),
                         flag(entry, "normalized", true)};
        if (token.content.empty()) continue;
        // A token that is also in the vocabulary keeps the vocabulary's id.
        if (auto known = parts->model->token_to_id(token.content)) token.id = *known;
        parts->added.push_back(std::move(token));
      }
    }
    // The tries are filled only after the whole list is read, so `i` is a fixed place in `added`
    // for split_added to look up.
    for (size_t i = 0; i < parts->added.size(); ++i) {
      const AddedToken& token = parts->added[i];
      auto [it, fresh] = parts->added_ids.try_emplace(token.content, token.id);
      // added_texts is written only for the first occurrence of a content, and emplace keeps the
      // first text for an id shared by two contents.
      if (fresh) parts->added_texts.emplace(token.id, it->first);
      if (!token.normalized) {
        parts->raw_trie.insert(token.content, i);
        continue;
      }
      // Normalized tokens are matched after the normalizer has run, so they are filed under their
      // normalized form; a normalizer failure here is a definition fault, and a token whose
      // normalized form is empty is never inserted.
      std::string content = token.content;
      if (parts->normalizer) {
        NormalizedText t(content);
        auto done = parts->normalizer->normalize(t);
        if (!done) throw DefinitionError(done.error().message());
        content = t.text();
      }
      parts->normalized_trie.insert(content, i);
    }
    return Tokenizer(std::move(parts));
  } catch (const DefinitionError& e) {
    return fail(e.what());
  } catch (const json::Value::exception& e) {
    return fail(e.what());
  }
}

Result<Tokenizer> Tokenizer::read(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return fail(text.error().context(fmt::format("reading {}", path.string())));
  return parse(*text);
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  auto it = parts_->added_ids.find(token);
  if (it != parts_->added_ids.end()) return it->second;
  return parts_->model->token_to_id(token);
}

Result<Encoding> Tokenizer::encode(std::string_view text) const {
  if (!utf8::valid(text)) return fail("the text is not valid UTF-8");
  const Parts& p = *parts_;
  std::vector<Piece> pieces;
  // Empty text yields an Encoding with no ids and no offsets.
  if (text.empty()) return Encoding{};
  pieces.push_back({NormalizedText(text)});
  // Tokens marked not normalized are cut out of the original text before the normalizer can change
  // it.
  split_added(pieces, p.raw_trie, p.added);
  if (p.normalizer) {
    for (Piece& piece : pieces) {
      if (piece.done) continue;
      if (auto done = p.normalizer->normalize(piece.text); !done)
        return std::unexpected(done.error());
    }
    // A piece the normalizer emptied is dropped; pieces already holding an added token are kept
    // whatever their text.
    std::erase_if(pieces, [](const Piece& piece) { return !piece.done && piece.text.empty(); });
  }
  split_added(pieces, p.normalized_trie, p.added);
  if (p.pre_tokenizer) {
    if (auto done = p.pre_tokenizer->apply(pieces); !done) return std::unexpected(done.error());
  }
  // Only pieces without tokens reach the model; a model error ends the whole encoding.
  for (Piece& piece : pieces) {
    if (piece.done) continue;
    if (auto done = p.model->tokenize(piece.text.text(), piece.tokens); !done) {
      return std::unexpected(done.error());
    }
  }
  Encoding out;
  append_tokens(pieces, out.ids, out.offsets);
  // Offsets are trimmed last, over the flattened list, with the trim flags read from the
  // post-processor.
  trim_offsets(p.trims, out.ids, out.offsets, [&p](uint32_t id) { return p.token_text(id); });
  return out;
}

}  // namespace kivo::detect
