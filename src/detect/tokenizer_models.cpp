/*
 * Reads the model section of tokenizer.json and implements the four models that split one
 * pre-tokenized piece into tokens, each with byte offsets counted from the piece's start. The
 * tokenizer_json helpers check each member's JSON type and throw DefinitionError naming the place;
 * read_model picks a model class by `type`, and the constructors read vocabularies and options
 * once, so tokenize only reads shared state. Each tokenize appends to `out` and returns an Error
 * only when a character must become an unknown token the model cannot supply.
 */
#include "detect/tokenizer_models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

#include "base/unicode.hpp"

namespace kivo::detect {

namespace tokenizer_json {

// A required member: its absence throws, naming `where` and the key; its type is left to the
// caller.
const json::Value& member(const json::Value& object, const char* key, const char* where) {
  auto it = object.find(key);
  if (it == object.end()) throw DefinitionError(fmt::format("{}: missing field `{}`", where, key));
  return *it;
}

// Absent or null gives `otherwise`; anything but a boolean throws.
bool flag(const json::Value& object, const char* key, bool otherwise) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return otherwise;
  if (!it->is_boolean()) throw DefinitionError(fmt::format("`{}` must be true or false", key));
  return it->get<bool>();
}

std::optional<std::string> text(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw DefinitionError(fmt::format("`{}` must be a string", key));
  return it->get<std::string>();
}

// Negative, fractional and non-numeric values are rejected as well as those above the 32-bit
// range.
uint32_t id(const json::Value& value, const char* where) {
  if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    throw DefinitionError(
        fmt::format("{}: a token id must be an integer from 0 to 4294967295", where));
  }
  return static_cast<uint32_t>(value.get<uint64_t>());
}

// A missing or null `type` gives an empty string, which read_model takes as a cue to guess the
// type.
std::string type_of(const json::Value& object) {
  if (!object.is_object()) throw DefinitionError("a component must be an object");
  return text(object, "type").value_or("");
}

// The spec must be an object with exactly one member. A String is escaped and compiled as a fixed
// pattern, an empty one giving no pattern at all; a Regex that fails to compile throws with the
// engine's message; a single member under any other key reaches the final throw.
std::optional<Pattern> read_pattern(const json::Value& component, const char* where) {
  const json::Value& spec = member(component, "pattern", where);
  if (!spec.is_object() || spec.size() != 1) {
    throw DefinitionError(
        fmt::format("{}: `pattern` must be {{\"String\": ...}} or {{\"Regex\": ...}}", where));
  }
  if (auto literal = text(spec, "String")) {
    if (literal->empty()) return std::nullopt;
    return Pattern::fixed(Pattern::escape(*literal), {.as_written = true});
  }
  if (auto regex = text(spec, "Regex")) {
    auto pattern = Pattern::compile(*regex, {.as_written = true});
    if (!pattern) {
      throw DefinitionError(fmt::format("{}: {}", where, pattern.error().message()));
    }
    return std::move(*pattern);
  }
  throw DefinitionError(
      fmt::format("{}: `pattern` must be {{\"String\": ...}} or {{\"Regex\": ...}}", where));
}

}  // namespace tokenizer_json

using namespace tokenizer_json;

namespace {

// Token text → id and back; the reverse map views the forward map's keys,
// which stay in place as long as the map lives.
struct Vocab {
  IdMap ids;
  std::unordered_map<uint32_t, std::string_view> tokens;

  // A token added twice takes its later id, and the reverse entry of each id points at the stored
  // key, so when two tokens share an id, that id's text is the later token.
  void add(std::string token, uint32_t id) {
    auto [it, fresh] = ids.insert_or_assign(std::move(token), id);
    (void)fresh;
    tokens[id] = it->first;
  }
  std::optional<uint32_t> find(std::string_view token) const {
    auto it = ids.find(token);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
  // An id that no token has gives an empty view.
  std::string_view text(uint32_t id) const {
    auto it = tokens.find(id);
    return it == tokens.end() ? std::string_view() : it->second;
  }
};

Vocab read_vocab_object(const json::Value& model, const char* where) {
  const json::Value& vocab = member(model, "vocab", where);
  if (!vocab.is_object())
    throw DefinitionError(fmt::format("{}: `vocab` must be an object", where));
  Vocab out;
  out.ids.reserve(vocab.size());
  for (auto it = vocab.begin(); it != vocab.end(); ++it) out.add(it.key(), id(it.value(), where));
  return out;
}

// A model whose tokens are those of its vocabulary, looked up both ways.
class VocabModel : public TokenModel {
 public:
  std::optional<uint32_t> token_to_id(std::string_view token) const final {
    return vocab_.find(token);
  }
  std::string_view id_to_token(uint32_t id) const final { return vocab_.text(id); }

 protected:
  VocabModel() = default;
  explicit VocabModel(Vocab vocab) : vocab_(std::move(vocab)) {}

  Vocab vocab_;
};

// WordLevel and WordPiece: a word the vocabulary does not give is one
// unknown token, which the vocabulary must then hold.
class WordModel : public VocabModel {
 protected:
  // `unk` is the model's default unknown token when the file sets none.
  WordModel(const json::Value& model, const char* name, const char* unk)
      : VocabModel(read_vocab_object(model, name)),
        name_(name),
        unk_(text(model, "unk_token").value_or(unk)) {}

  // The unknown token covers the whole piece; it is looked up at each use, so a missing one fails
  // only when a word needs it.
  Result<> add_unknown(std::string_view piece, std::vector<Token>& out) const {
    auto id = vocab_.find(unk_);
    if (!id) return fail(fmt::format("{} error: Missing [UNK] token from the vocabulary", name_));
    out.push_back({*id, {0, piece.size()}});
    return {};
  }

 private:
  const char* name_;
  std::string unk_;
};

// ---- WordLevel ----------------------------------------------------------

class WordLevel : public WordModel {
 public:
  explicit WordLevel(const json::Value& model) : WordModel(model, "WordLevel", "<unk>") {}

  Result<> tokenize(std::string_view piece, std::vector<Token>& out) const override {
    auto found = vocab_.find(piece);
    if (!found) return add_unknown(piece, out);
    out.push_back({*found, {0, piece.size()}});
    return {};
  }
};

// ---- WordPiece ----------------------------------------------------------

class WordPiece : public WordModel {
 public:
  explicit WordPiece(const json::Value& model)
      : WordModel(model, "WordPiece", "[UNK]"),
        prefix_(text(model, "continuing_subword_prefix").value_or("##")) {
    auto it = model.find("max_input_chars_per_word");
    if (it != model.end() && !it->is_null()) {
      if (!it->is_number_unsigned()) {
        throw DefinitionError("WordPiece: `max_input_chars_per_word` must be a count");
      }
      max_chars_ = it->get<uint64_t>();
    }
  }

  // Greedy longest-first: from `start`, `end` shrinks one UTF-8 character at a time until the
  // candidate, with the prefix put before any part after the first, is in the vocabulary. For
  // "unaffable" with only un, ##aff and ##able in the vocabulary this yields (0,2), (2,5), (5,9);
  // the prefix never counts toward offsets. The length limit is in characters, not bytes.
  Result<> tokenize(std::string_view piece, std::vector<Token>& out) const override {
    size_t first = out.size();
    if (utf8::length(piece) <= max_chars_) {
      std::string candidate;
      size_t start = 0;
      while (start < piece.size()) {
        size_t end = piece.size();
        std::optional<uint32_t> found;
        while (start < end) {
          candidate.clear();
          if (start > 0) candidate = prefix_;
          candidate.append(piece.substr(start, end - start));
          found = vocab_.find(candidate);
          if (found) break;
          utf8::prev(piece, end);
        }
        // Nothing in the vocabulary starts at `start`, so `start` stays short of the end and the
        // word falls to the unknown token.
        if (!found) break;
        out.push_back({*found, {start, end}});
        start = end;
      }
      if (start == piece.size()) return {};
    }
    // A word that cannot be cut into pieces of the vocabulary, or is too long,
    // is one unknown token.
    out.resize(first);
    return add_unknown(piece, out);
  }

 private:
  std::string prefix_;
  size_t max_chars_ = 100;
};

// ---- BPE ----------------------------------------------------------------

std::string byte_token(unsigned char b) {
  // The byte-token form, two upper-case hex digits: byte 10 gives "<0x0A>".
  return fmt::format("<0x{:02X}>", b);
}

class Bpe : public VocabModel {
 public:
  // prefix_ must be set before read_merges, which uses its length to join merge parts; the
  // byte-fallback ids are looked up once here.
  explicit Bpe(const json::Value& model) : VocabModel(read_vocab_object(model, "BPE")) {
    unk_ = text(model, "unk_token");
    prefix_ = text(model, "continuing_subword_prefix");
    suffix_ = text(model, "end_of_word_suffix");
    fuse_unk_ = flag(model, "fuse_unk", false);
    byte_fallback_ = flag(model, "byte_fallback", false);
    ignore_merges_ = flag(model, "ignore_merges", false);
    if (byte_fallback_) {
      for (int b = 0; b < 256; ++b)
        byte_ids_[b] = vocab_.find(byte_token(static_cast<unsigned char>(b)));
    }
    read_merges(member(model, "merges", "BPE"));
  }

  Result<> tokenize(std::string_view piece, std::vector<Token>& out) const override;

 private:
  // rank is the merge's place in the list, lower ranks applied first; new_id is the id of the
  // joined token.
  struct Merge {
    uint32_t rank;
    uint32_t new_id;
  };
  // Symbols form a linked list through indexes into their vector, -1 at either end; a symbol
  // merged into its left neighbour is marked gone rather than removed, so indexes stay valid.
  struct Symbol {
    uint32_t id;
    int prev, next;
    size_t start, end;
    bool gone;
  };
  static uint64_t pair_key(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }

  void read_merges(const json::Value& merges) {
    if (!merges.is_array()) throw DefinitionError("BPE: `merges` must be a list");
    size_t prefix_len = prefix_ ? prefix_->size() : 0;
    merges_.reserve(merges.size());
    uint32_t rank = 0;
    for (const json::Value& m : merges) {
      std::string a, b;
      if (m.is_string()) {
        const std::string& line = m.get_ref<const std::string&>();
        // A string merge splits at its first space.
        size_t space = line.find(' ');
        if (space == std::string::npos) {
          throw DefinitionError(fmt::format("BPE: merge {} is not two tokens", rank + 1));
        }
        a = line.substr(0, space);
        b = line.substr(space + 1);
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        a = m[0].get<std::string>();
        b = m[1].get<std::string>();
      } else {
        throw DefinitionError(fmt::format("BPE: merge {} is not two tokens", rank + 1));
      }
      auto a_id = vocab_.find(a);
      auto b_id = vocab_.find(b);
      // The joined token drops the first prefix_len bytes of the right part: with prefix "##",
      // merge "un ##able" must find "unable"; a right part shorter than the prefix adds nothing.
      std::string joined = a + (b.size() >= prefix_len ? b.substr(prefix_len) : std::string());
      auto new_id = vocab_.find(joined);
      if (!a_id || !b_id || !new_id) {
        throw DefinitionError(
            fmt::format("BPE: merge {} names a token that is not in the vocabulary", rank + 1));
      }
      // A pair listed twice keeps its later rank.
      merges_.insert_or_assign(pair_key(*a_id, *b_id), Merge{rank, *new_id});
      ++rank;
    }
  }

  const Merge* merge_of(uint32_t a, uint32_t b) const {
    auto it = merges_.find(pair_key(a, b));
    return it == merges_.end() ? nullptr : &it->second;
  }

  // Called only when unk_ is set.
  Result<uint32_t> unk_id() const {
    auto id = vocab_.find(*unk_);
    if (!id) return fail("BPE: the unknown token is not in the vocabulary");
    return *id;
  }

  void merge_all(std::vector<Symbol>& symbols) const;

  std::unordered_map<uint64_t, Merge> merges_;
  std::optional<std::string> unk_, prefix_, suffix_;
  bool fuse_unk_ = false, byte_fallback_ = false, ignore_merges_ = false;
  std::optional<uint32_t> byte_ids_[256];
};

Result<> Bpe::tokenize(std::string_view piece, std::vector<Token>& out) const {
  if (piece.empty()) return {};
  // With ignore_merges, a piece that is a whole vocabulary token is taken as is, before any
  // splitting.
  if (ignore_merges_) {
    if (auto id = vocab_.find(piece)) {
      out.push_back({*id, {0, piece.size()}});
      return {};
    }
  }
  std::vector<Symbol> symbols;
  symbols.reserve(piece.size());
  auto add = [&](uint32_t id, size_t start, size_t end) {
    int index = static_cast<int>(symbols.size());
    symbols.push_back({id, index - 1, index + 1, start, end, false});
  };
  // Unknown characters wait here so that with fuse_unk a run of them extends one symbol; the
  // waiting symbol is added before any known one.
  std::optional<Symbol> unk;  // an unknown run waiting to be added
  std::string s;
  for (size_t i = 0; i < piece.size();) {
    size_t start = i;
    utf8::next(piece, i);
    s.clear();
    // Each character is looked up with the prefix unless it starts the piece, and with the suffix
    // if it ends it.
    if (start > 0 && prefix_) s = *prefix_;
    size_t char_at = s.size();
    s.append(piece.substr(start, i - start));
    size_t char_end = s.size();
    if (i == piece.size() && suffix_) s += *suffix_;

    if (auto id = vocab_.find(s)) {
      if (unk) add(unk->id, unk->start, unk->end), unk.reset();
      add(*id, start, i);
      continue;
    }
    // Byte fallback needs a byte token for every byte of the looked-up string, prefix and suffix
    // bytes included; otherwise the character takes the unknown path.
    if (byte_fallback_ && std::all_of(s.begin(), s.end(), [&](char b) {
          return byte_ids_[static_cast<unsigned char>(b)];
        })) {
      if (unk) add(unk->id, unk->start, unk->end), unk.reset();
      // Bytes of a prefix or suffix stand for no byte of the text.
      for (size_t k = 0; k < s.size(); ++k) {
        // Prefix bytes get an empty range at the character's start, suffix bytes an empty range at
        // its end, and each character byte its own byte: "é" at byte 4 with no prefix or suffix
        // gives (4,5) and (5,6).
        size_t at = k < char_at ? start : k < char_end ? start + (k - char_at) : i;
        size_t to = k < char_at ? start : k < char_end ? at + 1 : i;
        add(*byte_ids_[static_cast<unsigned char>(s[k])], at, to);
      }
      continue;
    }
    if (!unk_) continue;  // no unknown token: the character is left out
    if (unk && fuse_unk_) {
      unk->end = i;
      continue;
    }
    if (unk) add(unk->id, unk->start, unk->end);
    auto id = unk_id();
    if (!id) return std::unexpected(id.error());
    // prev and next are set when the waiting symbol is added.
    unk = Symbol{*id, 0, 0, start, i, false};
  }
  if (unk) add(unk->id, unk->start, unk->end);
  // add links the last symbol to one past the end, so the list is closed here; the first already
  // has prev -1.
  if (!symbols.empty()) symbols.back().next = -1;
  merge_all(symbols);
  for (const Symbol& sym : symbols) {
    if (!sym.gone) out.push_back({sym.id, {sym.start, sym.end}});
  }
  return {};
}

// Merges by rank, lowest first (then leftmost), with a heap of candidate
// pairs; an entry whose pair has changed since it was queued is skipped.
void Bpe::merge_all(std::vector<Symbol>& symbols) const {
  struct Candidate {
    uint32_t rank;
    size_t pos;
    uint32_t new_id;
    // The comparison is reversed so the max-heap priority_queue yields the lowest rank first and,
    // among equal ranks, the lowest position.
    bool operator<(const Candidate& o) const {
      return rank != o.rank ? rank > o.rank : pos > o.pos;
    }
  };
  std::vector<Candidate> storage;
  storage.reserve(symbols.size());
  std::priority_queue<Candidate> queue(std::less<Candidate>(), std::move(storage));
  for (size_t i = 0; i + 1 < symbols.size(); ++i) {
    if (const Merge* m = merge_of(symbols[i].id, symbols[i + 1].id)) {
      queue.push({m->rank, i, m->new_id});
    }
  }
  while (!queue.empty()) {
    Candidate top = queue.top();
    queue.pop();
    Symbol& left = symbols[top.pos];
    // A queued pair is stale if its left symbol is gone, now has no right neighbour, or no longer
    // forms the merge that was queued.
    if (left.gone || left.next < 0) continue;
    Symbol& right = symbols[static_cast<size_t>(left.next)];
    const Merge* m = merge_of(left.id, right.id);
    if (!m || m->new_id != top.new_id) continue;
    // The right symbol is absorbed: left takes the joined id and right's end and successor. For
    // symbols a, b, c with merges "a b" then "ab c", the first pop makes ab and queues (ab, c),
    // whose pop makes abc.
    left.id = top.new_id;
    left.end = right.end;
    left.next = right.next;
    right.gone = true;
    if (left.next >= 0) symbols[static_cast<size_t>(left.next)].prev = static_cast<int>(top.pos);
    // Only the two pairs touching the new symbol can have changed, so just those are queued.
    if (left.prev >= 0) {
      if (const Merge* p = merge_of(symbols[static_cast<size_t>(left.prev)].id, left.id)) {
        queue.push({p->rank, static_cast<size_t>(left.prev), p->new_id});
      }
    }
    if (left.next >= 0) {
      if (const Merge* n = merge_of(left.id, symbols[static_cast<size_t>(left.next)].id)) {
        queue.push({n->rank, top.pos, n->new_id});
      }
    }
  }
}

// ---- Unigram ------------------------------------------------------------

class Unigram : public VocabModel {
 public:
  // The vocabulary is a list of [token, score], a token's id being its place in the list. The
  // unknown score lies 10 below the lowest score, e.g. -22.5 for a lowest of -12.5.
  explicit Unigram(const json::Value& model) {
    const json::Value& vocab = member(model, "vocab", "Unigram");
    if (!vocab.is_array()) throw DefinitionError("Unigram: `vocab` must be a list");
    scores_.reserve(vocab.size());
    // Node 0 is the trie root.
    nodes_.push_back(-1);
    double min_score = std::numeric_limits<double>::infinity();
    for (const json::Value& entry : vocab) {
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() ||
          !entry[1].is_number()) {
        throw DefinitionError("Unigram: a vocabulary entry must be a token and its score");
      }
      auto id = static_cast<uint32_t>(scores_.size());
      double score = entry[1].get<double>();
      scores_.push_back(score);
      min_score = std::min(min_score, score);
      vocab_.add(entry[0].get<std::string>(), id);
      insert(entry[0].get_ref<const std::string&>(), id);
    }
    unk_score_ = min_score - 10.0;
    auto it = model.find("unk_id");
    if (it != model.end() && !it->is_null()) {
      uint32_t unk = tokenizer_json::id(*it, "Unigram");
      if (unk >= scores_.size())
        throw DefinitionError("Unigram: `unk_id` is not in the vocabulary");
      unk_id_ = unk;
    }
    byte_fallback_ = flag(model, "byte_fallback", false);
  }

  Result<> tokenize(std::string_view piece, std::vector<Token>& out) const override;

 private:
  // A byte trie over the tokens: node → the id of the token ending there.
  void insert(std::string_view token, uint32_t id) {
    // Empty tokens are not filed; a token listed twice leaves the later id on its node.
    if (token.empty()) return;
    uint32_t node = 0;
    for (char c : token) {
      auto [it, fresh] = edges_.try_emplace(edge(node, c), static_cast<uint32_t>(nodes_.size()));
      if (fresh) nodes_.push_back(-1);
      node = it->second;
    }
    nodes_[node] = id;
  }
  static uint64_t edge(uint32_t node, char c) {
    return (uint64_t{node} << 8) | static_cast<unsigned char>(c);
  }

  std::vector<double> scores_;
  std::vector<int64_t> nodes_;
  std::unordered_map<uint64_t, uint32_t> edges_;
  double unk_score_ = 0;
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_ = false;
};

Result<> Unigram::tokenize(std::string_view piece, std::vector<Token>& out) const {
  // Viterbi over byte positions: the best path ending at each character
  // boundary, a character no token covers costing the unknown score.
  struct Best {
    double score = 0;
    std::optional<size_t> from;
    uint32_t id = 0;
  };
  // best[k] is reached only once `from` is set; best[0] is the start, with score 0.
  std::vector<Best> best(piece.size() + 1);
  for (size_t at = 0; at < piece.size();) {
    size_t next = at;
    utf8::next(piece, next);
    double here = best[at].score;
    bool covered = false;
    uint32_t node = 0;
    for (size_t k = at; k < piece.size(); ++k) {
      auto it = edges_.find(edge(node, piece[k]));
      if (it == edges_.end()) break;
      node = it->second;
      if (nodes_[node] < 0) continue;
      // The id of a token listed twice is the later one, as the text lookup gives.
      uint32_t id = *vocab_.find(piece.substr(at, k + 1 - at));
      double score = scores_[id] + here;
      Best& target = best[k + 1];
      // A score must be strictly higher to replace, so on a tie the path found first stays.
      if (!target.from || score > target.score) target = {score, at, id};
      if (k + 1 == next) covered = true;
    }
    // The unknown score is an alternative only when no token ends exactly one character on, so
    // each character boundary is reached unless the call fails here.
    if (!covered) {
      if (!unk_id_) return fail("Unigram: encountered an unknown token but `unk_id` is missing");
      double score = unk_score_ + here;
      Best& target = best[next];
      if (!target.from || score > target.score) target = {score, at, *unk_id_};
    }
    at = next;
  }
  // Walk back; runs of unknown tokens are fused into one.
  std::vector<Offsets> pieces;
  for (size_t end = piece.size(); end > 0;) {
    const Best& b = best[end];
    size_t start = *b.from;
    bool unknown = unk_id_ && b.id == *unk_id_;
    // The piece pushed last starts where this one ends; if both are unknown they are fused: for
    // "xy" with neither character known, (1,2) becomes (0,2), one unknown token.
    if (unknown && !pieces.empty() && pieces.back().first == end &&
        best[pieces.back().second].id == *unk_id_) {
      pieces.back().first = start;
    } else {
      pieces.push_back({start, end});
    }
    end = start;
  }
  std::reverse(pieces.begin(), pieces.end());
  for (auto [start, end] : pieces) {
    std::string_view text = piece.substr(start, end - start);
    if (auto id = vocab_.find(text)) {
      out.push_back({*id, {start, end}});
      continue;
    }
    // A piece not in the vocabulary goes to byte tokens when every byte has one, each carrying the
    // whole piece's offsets, else to the single unknown token.
    if (byte_fallback_) {
      std::vector<uint32_t> bytes;
      for (char c : text) {
        auto id = vocab_.find(byte_token(static_cast<unsigned char>(c)));
        if (!id) break;
        bytes.push_back(*id);
      }
      if (bytes.size() == text.size()) {
        for (uint32_t id : bytes) out.push_back({id, {start, end}});
        continue;
      }
    }
    if (!unk_id_) return fail("Unigram: encountered an unknown token but `unk_id` is missing");
    out.push_back({*unk_id_, {start, end}});
  }
  return {};
}

}  // namespace

std::unique_ptr<TokenModel> read_model(const json::Value& model) {
  std::string type = type_of(model);
  if (type.empty()) {
    // Files written before models carried their type.
    if (model.contains("merges")) {
      type = "BPE";
    } else if (model.contains("vocab") && model["vocab"].is_array()) {
      type = "Unigram";
    } else if (model.contains("continuing_subword_prefix")) {
      type = "WordPiece";
    } else {
      type = "WordLevel";
    }
  }
  if (type == "BPE") return std::make_unique<Bpe>(model);
  if (type == "Unigram") return std::make_unique<Unigram>(model);
  if (type == "WordPiece") return std::make_unique<WordPiece>(model);
  if (type == "WordLevel") return std::make_unique<WordLevel>(model);
  // A known type's constructor throws on a malformed model; any other type name throws here.
  throw DefinitionError(fmt::format("unknown model type `{}`", type));
}

}  // namespace kivo::detect
