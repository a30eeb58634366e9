/*
 * Builds the pre-tokenizers that tokenizer.json names and runs them over the pieces of normalized
 * text. read_pre_tokenizer maps each "type" to a class and reads a Sequence recursively into steps
 * that run in order. Every splitting class goes through split_pieces, which keeps pieces marked
 * done as they are, cuts the rest with a lambda over the piece's text and drops empty results.
 * ByteLevel then also rewrites each byte of its new pieces as a printable character taken from
 * byte_chars. Pattern errors come back as a Result, while a malformed definition throws
 * DefinitionError during reading.
 */
#include "detect/tokenizer_pre_tokenizers.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "base/pattern.hpp"
#include "base/unicode.hpp"

namespace kivo::detect {

using namespace tokenizer_json;

namespace {

// Every ASCII symbol between '!' and '~' counts as punctuation, so '$', '+' and '<' split too,
// although Unicode files them as symbols; outside ASCII the Unicode punctuation test decides.
bool is_punctuation(char32_t c) {
  bool ascii = (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
               (c >= '{' && c <= '~');
  return ascii || unicode::is_punctuation(c);
}

// Cuts every piece that has no tokens yet with `cut`; empty pieces are dropped.
template <class F>
Result<> split_pieces(std::vector<Piece>& pieces, F cut) {
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (Piece& piece : pieces) {
    // Pieces marked done keep their place in the order, untouched.
    if (piece.done) {
      out.push_back(std::move(piece));
      continue;
    }
    Result<std::vector<NormalizedText>> parts = cut(piece.text);
    // The first failing cut ends the whole split with its error; `pieces` is only assigned after
    // every piece has been cut.
    if (!parts) return std::unexpected(parts.error());
    for (NormalizedText& part : *parts) {
      if (!part.empty()) out.push_back({std::move(part)});
    }
  }
  pieces = std::move(out);
  return {};
}

class PreTokenizerSequence : public PreTokenizer {
 public:
  explicit PreTokenizerSequence(std::vector<std::unique_ptr<PreTokenizer>> steps)
      : steps_(std::move(steps)) {}
  // Each step works on the previous step's output; the first error stops the sequence and is
  // returned.
  Result<> apply(std::vector<Piece>& pieces) const override {
    for (const auto& step : steps_) {
      if (auto done = step->apply(pieces); !done) return done;
    }
    return {};
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

// Splits at characters (or by a pattern) with one behaviour.
class CharSplit : public PreTokenizer {
 public:
  using Test = bool (*)(char32_t);
  CharSplit(Test test, SplitBehavior behavior) : test_(test), behavior_(behavior) {}
  Result<> apply(std::vector<Piece>& pieces) const override {
    return split_pieces(pieces,
                        [&](const NormalizedText& t) -> Result<std::vector<NormalizedText>> {
                          return t.split(char_stretches(t.text(), test_), behavior_);
                        });
  }

 private:
  Test test_;
  SplitBehavior behavior_;
};

class PatternSplit : public PreTokenizer {
 public:
  PatternSplit(std::optional<Pattern> pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  Result<> apply(std::vector<Piece>& pieces) const override {
    return split_pieces(pieces,
                        [&](const NormalizedText& t) -> Result<std::vector<NormalizedText>> {
                          auto stretches = stretches_of(pattern_, t.text());
                          if (!stretches) return std::unexpected(stretches.error());
                          if (invert_) invert(*stretches);
                          return t.split(*stretches, behavior_);
                        });
  }

 private:
  std::optional<Pattern> pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

bool white_space(char32_t c) {
  return unicode::is_white_space(c);
}
bool punctuation(char32_t c) {
  return is_punctuation(c);
}
bool numeric(char32_t c) {
  return unicode::is_numeric(c);
}

class BertPreTokenizer : public PreTokenizer {
 public:
  Result<> apply(std::vector<Piece>& pieces) const override {
    // Whitespace goes first, so the punctuation pass sees pieces without spaces: "Hi, you" gives
    // "Hi," and "you", then "Hi", "," and "you".
    if (auto done = CharSplit(white_space, SplitBehavior::Removed).apply(pieces); !done)
      return done;
    return CharSplit(punctuation, SplitBehavior::Isolated).apply(pieces);
  }
};

class Metaspace : public PreTokenizer {
 public:
  enum class Prepend { Always, First, Never };
  Metaspace(char32_t replacement, Prepend prepend, bool split)
      : replacement_(utf8::encode(replacement)), prepend_(prepend), split_(split) {}
  Result<> apply(std::vector<Piece>& pieces) const override {
    return split_pieces(pieces, [&](NormalizedText& t) -> Result<std::vector<NormalizedText>> {
      // Spaces are replaced before the prefix check, so a piece that began with a space already
      // starts with the replacement and gets nothing prepended.
      t.replace(char_stretches(t.text(), [](char32_t c) { return c == U' '; }), replacement_);
      bool starts = t.text().starts_with(replacement_);
      // With First, only a piece whose text starts at offset 0 of the original gets the prefix;
      // later pieces are left as they are.
      if ((prepend_ == Prepend::Always && !starts) ||
          (prepend_ == Prepend::First && !starts && t.original_start() == 0)) {
        t.prepend(replacement_);
      }
      if (!split_) return std::vector<NormalizedText>{t};
      // Reading checked that the replacement is one character, so its first code point is all of
      // it.
      char32_t r = utf8::decode(replacement_)[0];
      // MergedWithNext keeps each replacement at the front of the word after it: "▁Hello▁world"
      // gives "▁Hello" and "▁world".
      return t.split(char_stretches(t.text(), [r](char32_t c) { return c == r; }),
                     SplitBehavior::MergedWithNext);
    });
  }

 private:
  std::string replacement_;
  Prepend prepend_;
  bool split_;
};

// The printable character that stands for each byte in byte-level tokens.
const std::array<char32_t, 256>& byte_chars() {
  // Built once, at the first call; every later call returns the same table.
  static const std::array<char32_t, 256> chars = [] {
    std::array<char32_t, 256> out{};
    char32_t extra = 256;
    // Bytes in the printable ranges map to themselves; every other byte, in ascending order, takes
    // the next code point from 256 up, so byte 0 becomes 256 and the space (byte 32, the 33rd such
    // byte) becomes 288.
    for (int b = 0; b < 256; ++b) {
      bool printable =
          (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      out[static_cast<size_t>(b)] = printable ? static_cast<char32_t>(b) : extra++;
    }
    return out;
  }();
  return chars;
}

const Pattern& byte_level_pattern() {
  // Contractions, runs of letters, runs of digits and runs of other visible characters, each with
  // at most one leading space, then whitespace; `\s+(?!\S)` leaves the last space of a run for the
  // word after it.
  static const Pattern pattern = Pattern::fixed(
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)",
      {.as_written = true});
  return pattern;
}

class ByteLevel : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space), use_regex_(use_regex) {}
  Result<> apply(std::vector<Piece>& pieces) const override {
    auto split =
        split_pieces(pieces, [&](NormalizedText& t) -> Result<std::vector<NormalizedText>> {
          // A piece that already starts with a space gets none, so the prefix never doubles a
          // space.
          if (add_prefix_space_ && !t.text().starts_with(' ')) t.prepend(" ");
          if (!use_regex_) return std::vector<NormalizedText>{t};
          auto stretches = pattern_stretches(byte_level_pattern(), t.text());
          if (!stretches) return std::unexpected(stretches.error());
          return t.split(*stretches, SplitBehavior::Isolated);
        });
    // Bytes are rewritten only after every piece has been split, and only in pieces not marked
    // done.
    if (!split) return split;
    const auto& chars = byte_chars();
    for (Piece& piece : pieces) {
      if (piece.done) continue;
      std::vector<CharChange> changes;
      const std::string& s = piece.text.text();
      changes.reserve(s.size());
      // Each byte of a character gets its own entry; the first byte of a character carries 0 and
      // each later byte 1, so a two-byte "é" gives two entries, 0 then 1.
      for (size_t i = 0; i < s.size();) {
        size_t at = i;
        utf8::next(s, i);
        for (size_t k = at; k < i; ++k) {
          changes.push_back({chars[static_cast<unsigned char>(s[k])], k == at ? 0 : 1});
        }
      }
      piece.text.transform(changes);
    }
    return {};
  }

 private:
  bool add_prefix_space_, use_regex_;
};

SplitBehavior read_behavior(const json::Value& spec, const char* where, SplitBehavior otherwise) {
  // With no "behavior" member the given default is used; any name outside the five listed throws,
  // with `where` naming the pre-tokenizer.
  auto name = text(spec, "behavior");
  if (!name) return otherwise;
  static const std::pair<const char*, SplitBehavior> names[] = {
      {"Removed", SplitBehavior::Removed},
      {"Isolated", SplitBehavior::Isolated},
      {"MergedWithPrevious", SplitBehavior::MergedWithPrevious},
      {"MergedWithNext", SplitBehavior::MergedWithNext},
      {"Contiguous", SplitBehavior::Contiguous}};
  for (auto [n, b] : names) {
    if (*name == n) return b;
  }
  throw DefinitionError(fmt::format("{}: unknown behavior `{}`", where, *name));
}

}  // namespace

std::unique_ptr<PreTokenizer> read_pre_tokenizer(const json::Value& spec) {
  std::string type = type_of(spec);
  if (type == "Sequence") {
    const json::Value& list = member(spec, "pretokenizers", "Sequence");
    if (!list.is_array()) throw DefinitionError("Sequence: `pretokenizers` must be a list");
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    // Each step is read by this same function, so sequences may nest.
    for (const json::Value& step : list) steps.push_back(read_pre_tokenizer(step));
    return std::make_unique<PreTokenizerSequence>(std::move(steps));
  }
  if (type == "Whitespace") {
    // Words and runs of other visible characters; the system's \w is the
    // Unicode word class this pre-tokenizer is defined with.
    return std::make_unique<PatternSplit>(Pattern::fixed(R"(\w+|[^\w\s]+)"), SplitBehavior::Removed,
                                          true);
  }
  if (type == "WhitespaceSplit") {
    return std::make_unique<CharSplit>(white_space, SplitBehavior::Removed);
  }
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Punctuation") {
    return std::make_unique<CharSplit>(punctuation,
                                       read_behavior(spec, "Punctuation", SplitBehavior::Isolated));
  }
  if (type == "Digits") {
    // individual_digits makes "123" into "1", "2", "3"; otherwise a run of digits stays one piece.
    bool individual = flag(spec, "individual_digits", false);
    return std::make_unique<CharSplit>(
        numeric, individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
  }
  if (type == "Split") {
    return std::make_unique<PatternSplit>(read_pattern(spec, "Split"),
                                          read_behavior(spec, "Split", SplitBehavior::Isolated),
                                          flag(spec, "invert", false));
  }
  if (type == "Metaspace") {
    // The replacement defaults to U+2581 and must be exactly one character, counted in code
    // points.
    std::string replacement = text(spec, "replacement").value_or("\u2581");
    if (utf8::length(replacement) != 1) {
      throw DefinitionError("Metaspace: `replacement` must be one character");
    }
    auto prepend = Metaspace::Prepend::Always;
    // prepend_scheme wins when present; only without it does add_prefix_space (default true)
    // choose between Always and Never.
    if (auto scheme = text(spec, "prepend_scheme")) {
      if (*scheme == "always") {
        prepend = Metaspace::Prepend::Always;
      } else if (*scheme == "first") {
        prepend = Metaspace::Prepend::First;
      } else if (*scheme == "never") {
        prepend = Metaspace::Prepend::Never;
      } else {
        throw DefinitionError(fmt::format("Metaspace: unknown prepend_scheme `{}`", *scheme));
      }
    } else if (!flag(spec, "add_prefix_space", true)) {
      prepend = Metaspace::Prepend::Never;
    }
    return std::make_unique<Metaspace>(utf8::decode(replacement)[0], prepend,
                                       flag(spec, "split", true));
  }
  if (type == "ByteLevel") {
    // Both flags default to true when absent.
    return std::make_unique<ByteLevel>(flag(spec, "add_prefix_space", true),
                                       flag(spec, "use_regex", true));
  }
  throw DefinitionError(fmt::format("unknown pre-tokenizer type `{}`", type));
}

}  // namespace kivo::detect
