#include "detect/tokenizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/pattern.hpp"
#include "base/unicode.hpp"
#include "detect/tokenizer_models.hpp"
#include "platform/files.hpp"

namespace kivo::detect {

using namespace tokenizer_json;

namespace {

// One piece of the text on its way through the tokenizer: once it holds its
// tokens (an added token, or the model's), nothing after splits or rewrites it.
struct Piece {
  NormalizedText text;
  bool done = false;
  std::vector<Token> tokens;
};

Result<std::vector<Stretch>> pattern_stretches(const Pattern& pattern, std::string_view text) {
  if (text.empty()) return std::vector<Stretch>{{{0, 0}, false}};
  auto subject = Subject::check(text);
  if (!subject) return std::unexpected(subject.error());
  auto matches = pattern.find_all(*subject);
  if (!matches) return std::unexpected(matches.error());
  std::vector<Stretch> out;
  size_t last = 0;
  for (const Match& m : *matches) {
    if (last != m.start()) out.push_back({{last, m.start()}, false});
    out.push_back({{m.start(), m.end()}, true});
    last = m.end();
  }
  if (last != text.size()) out.push_back({{last, text.size()}, false});
  return out;
}

// A pattern of a component: {"String": text} (taken literally; an empty one
// never matches) or {"Regex": text}, compiled as written.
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

Result<std::vector<Stretch>> stretches_of(const std::optional<Pattern>& pattern,
                                          std::string_view text) {
  if (!pattern) return std::vector<Stretch>{{{0, text.size()}, false}};
  return pattern_stretches(*pattern, text);
}

// Keeps the characters for which `keep` holds; a removed character goes with
// the kept one before it.
template <class F>
void filter(NormalizedText& text, F keep) {
  std::vector<CharChange> changes;
  changes.reserve(text.text().size());
  int removed = 0;
  size_t removed_first = 0;
  std::optional<char32_t> last;
  const std::string& s = text.text();
  for (size_t i = 0; i < s.size();) {
    char32_t c = utf8::next(s, i);
    if (keep(c)) {
      if (last) {
        changes.push_back({*last, -removed});
      } else {
        removed_first = static_cast<size_t>(removed);
      }
      last = c;
      removed = 0;
    } else {
      ++removed;
    }
  }
  if (last) {
    changes.push_back({*last, -removed});
  } else {
    removed_first = static_cast<size_t>(removed);
  }
  text.transform(changes, removed_first);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---- Normalizers --------------------------------------------------------

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual Result<> normalize(NormalizedText& text) const = 0;
};

class NormalizerSequence : public Normalizer {
 public:
  explicit NormalizerSequence(std::vector<std::unique_ptr<Normalizer>> steps)
      : steps_(std::move(steps)) {}
  Result<> normalize(NormalizedText& text) const override {
    for (const auto& step : steps_) {
      if (auto done = step->normalize(text); !done) return done;
    }
    return {};
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

// Decomposition keeps each character's change with it through the canonical
// reordering; composition folds the change of the character it absorbs into
// the composite.
void unicode_form(NormalizedText& text, bool compatibility, bool compose) {
  if (is_ascii(text.text())) return;
  std::vector<CharChange> chars;
  const std::string& s = text.text();
  for (size_t i = 0; i < s.size();) {
    std::u32string d = unicode::decompose(utf8::next(s, i), compatibility);
    for (size_t k = 0; k < d.size(); ++k) chars.push_back({d[k], k == 0 ? 0 : 1});
  }
  for (size_t i = 0; i < chars.size();) {
    if (unicode::combining_class(chars[i].c) == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < chars.size() && unicode::combining_class(chars[j].c) != 0) ++j;
    std::stable_sort(chars.begin() + static_cast<ptrdiff_t>(i),
                     chars.begin() + static_cast<ptrdiff_t>(j),
                     [](const CharChange& a, const CharChange& b) {
                       return unicode::combining_class(a.c) < unicode::combining_class(b.c);
                     });
    i = j;
  }
  if (compose) {
    std::vector<CharChange> out;
    out.reserve(chars.size());
    std::optional<size_t> starter;
    int last_class = 0;
    for (const CharChange& ch : chars) {
      int cc = unicode::combining_class(ch.c);
      if (starter) {
        bool adjacent = out.size() - 1 == *starter;
        bool blocked = !adjacent && (last_class == 0 || last_class >= cc);
        if (!blocked) {
          if (char32_t composite = unicode::compose_pair(out[*starter].c, ch.c)) {
            out[*starter].c = composite;
            out[*starter].change += ch.change - 1;
            continue;
          }
        }
      }
      if (cc == 0) starter = out.size();
      last_class = cc;
      out.push_back(ch);
    }
    chars = std::move(out);
  }
  text.transform(chars);
}

class UnicodeForm : public Normalizer {
 public:
  UnicodeForm(bool compatibility, bool compose)
      : compatibility_(compatibility), compose_(compose) {}
  Result<> normalize(NormalizedText& text) const override {
    unicode_form(text, compatibility_, compose_);
    return {};
  }

 private:
  bool compatibility_, compose_;
};

void lowercase(NormalizedText& text) {
  std::vector<CharChange> changes;
  const std::string& s = text.text();
  changes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = utf8::next(s, i);
    if (c < 0x80) {
      changes.push_back({c >= 'A' && c <= 'Z' ? c + 32 : c, 0});
      continue;
    }
    std::u32string lower = utf8::decode(unicode::char_to_lower(c));
    for (size_t k = 0; k < lower.size(); ++k) changes.push_back({lower[k], k == 0 ? 0 : 1});
  }
  text.transform(changes);
}

class Lowercase : public Normalizer {
 public:
  Result<> normalize(NormalizedText& text) const override {
    lowercase(text);
    return {};
  }
};

class Strip : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  Result<> normalize(NormalizedText& text) const override {
    std::u32string chars = utf8::decode(text.text());
    size_t lead = 0, trail = 0;
    if (left_) {
      while (lead < chars.size() && unicode::is_white_space(chars[lead])) ++lead;
    }
    if (right_) {
      while (trail < chars.size() - lead &&
             unicode::is_white_space(chars[chars.size() - 1 - trail])) {
        ++trail;
      }
    }
    if (lead == 0 && trail == 0) return {};
    std::vector<CharChange> changes;
    for (size_t i = lead; i + trail < chars.size(); ++i) {
      changes.push_back({chars[i], i + trail + 1 == chars.size() ? -static_cast<int>(trail) : 0});
    }
    text.transform(changes, lead);
    return {};
  }

 private:
  bool left_, right_;
};

class StripAccents : public Normalizer {
 public:
  Result<> normalize(NormalizedText& text) const override {
    filter(text, [](char32_t c) { return !unicode::is_mark(c); });
    return {};
  }
};

class Replace : public Normalizer {
 public:
  Replace(std::optional<Pattern> pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  Result<> normalize(NormalizedText& text) const override {
    if (!pattern_) return {};
    auto stretches = pattern_stretches(*pattern_, text.text());
    if (!stretches) return std::unexpected(stretches.error());
    text.replace(*stretches, content_);
    return {};
  }

 private:
  std::optional<Pattern> pattern_;
  std::string content_;
};

class Prepend : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  Result<> normalize(NormalizedText& text) const override {
    text.prepend(prefix_);
    return {};
  }

 private:
  std::string prefix_;
};

bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_punctuation(char32_t c) {
  bool ascii = (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
               (c >= '{' && c <= '~');
  return ascii || unicode::is_punctuation(c);
}

class BertNormalizer : public Normalizer {
 public:
  explicit BertNormalizer(const json::Value& spec)
      : clean_text_(flag(spec, "clean_text", true)),
        chinese_(flag(spec, "handle_chinese_chars", true)),
        lowercase_(flag(spec, "lowercase", true)) {
    strip_accents_ = flag(spec, "strip_accents", lowercase_);
  }
  Result<> normalize(NormalizedText& text) const override {
    if (clean_text_) {
      filter(text, [](char32_t c) {
        bool control = c != '\t' && c != '\n' && c != '\r' && unicode::is_other(c);
        return !(c == 0 || c == 0xFFFD || control);
      });
      text.map([](char32_t c) -> char32_t {
        return c == '\t' || c == '\n' || c == '\r' || unicode::is_white_space(c) ? U' ' : c;
      });
    }
    if (chinese_) {
      std::vector<CharChange> changes;
      const std::string& s = text.text();
      for (size_t i = 0; i < s.size();) {
        char32_t c = utf8::next(s, i);
        if (is_chinese(c)) {
          changes.insert(changes.end(), {{U' ', 0}, {c, 1}, {U' ', 1}});
        } else {
          changes.push_back({c, 0});
        }
      }
      text.transform(changes);
    }
    if (strip_accents_) {
      unicode_form(text, false, false);
      filter(text, [](char32_t c) { return !unicode::is_nonspacing_mark(c); });
    }
    if (lowercase_) lowercase(text);
    return {};
  }

 private:
  bool clean_text_, chinese_, lowercase_, strip_accents_;
};

// The normalizer of files converted from another tokenizer format: a map of
// character sequences to their replacements stored as a double-array trie.
class Precompiled : public Normalizer {
 public:
  explicit Precompiled(const json::Value& spec);
  Result<> normalize(NormalizedText& text) const override;

 private:
  std::optional<std::string_view> lookup(std::string_view chunk) const;
  std::vector<uint32_t> units_;
  std::string replacements_;
};

std::string base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) throw DefinitionError("Precompiled: `precompiled_charsmap` is not base64");
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

Precompiled::Precompiled(const json::Value& spec) {
  const json::Value& map = member(spec, "precompiled_charsmap", "Precompiled");
  if (map.is_null()) return;
  if (!map.is_string())
    throw DefinitionError("Precompiled: `precompiled_charsmap` must be a string");
  std::string bytes = base64_decode(map.get_ref<const std::string&>());
  if (bytes.empty()) return;
  if (bytes.size() < 4) throw DefinitionError("Precompiled: the character map is cut short");
  uint32_t trie_size = static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8 |
                       static_cast<uint8_t>(bytes[2]) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24;
  if (trie_size % 4 != 0 || trie_size > bytes.size() - 4) {
    throw DefinitionError("Precompiled: the character map is cut short");
  }
  units_.resize(trie_size / 4);
  for (size_t i = 0; i < units_.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 4 + i * 4);
    units_[i] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  replacements_ = bytes.substr(4 + trie_size);
}

// The replacement of the shortest key that begins `chunk`, as the map's own
// users read it.
std::optional<std::string_view> Precompiled::lookup(std::string_view chunk) const {
  if (units_.empty()) return std::nullopt;
  auto offset = [](uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); };
  size_t node = 0;
  uint32_t unit = units_[0];
  node ^= offset(unit);
  for (char ch : chunk) {
    auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    node ^= c;
    if (node >= units_.size()) return std::nullopt;
    unit = units_[node];
    if ((unit & ((1u << 31) | 0xFF)) != c) return std::nullopt;
    node ^= offset(unit);
    if (node >= units_.size()) return std::nullopt;
    if ((unit >> 8) & 1) {
      size_t at = units_[node] & ((1u << 31) - 1);
      if (at >= replacements_.size()) return std::nullopt;
      size_t end = replacements_.find('\0', at);
      std::string_view found(replacements_.data() + at,
                             (end == std::string::npos ? replacements_.size() : end) - at);
      if (!utf8::valid(found)) return std::nullopt;
      return found;
    }
  }
  return std::nullopt;
}

Result<> Precompiled::normalize(NormalizedText& text) const {
  if (units_.empty()) return {};
  std::vector<CharChange> changes;
  bool modified = false;
  auto replace = [&](std::string_view old_part, std::string_view new_part) {
    auto old_count = static_cast<int>(utf8::length(old_part));
    std::u32string fresh = utf8::decode(new_part);
    int diff = static_cast<int>(fresh.size()) - old_count;
    for (char32_t c : fresh) changes.push_back({c, 0});
    if (diff > 0) {
      for (int k = 0; k < diff && static_cast<size_t>(k) < changes.size(); ++k) {
        changes[changes.size() - 1 - static_cast<size_t>(k)].change = 1;
      }
    } else if (diff < 0 && !changes.empty()) {
      changes.back().change += diff;
    }
    modified = true;
  };
  const std::string& s = text.text();
  size_t start = 0;
  for (size_t end : unicode::grapheme_ends(s)) {
    std::string_view grapheme(s.data() + start, end - start);
    start = end;
    if (grapheme.size() < 6) {
      if (auto found = lookup(grapheme)) {
        replace(grapheme, *found);
        continue;
      }
    }
    for (size_t i = 0; i < grapheme.size();) {
      size_t at = i;
      char32_t c = utf8::next(grapheme, i);
      std::string_view part = grapheme.substr(at, i - at);
      if (auto found = lookup(part)) {
        replace(part, *found);
      } else {
        changes.push_back({c, 0});
      }
    }
  }
  if (modified) text.transform(changes);
  return {};
}

std::unique_ptr<Normalizer> read_normalizer(const json::Value& spec) {
  std::string type = type_of(spec);
  if (type == "Sequence") {
    const json::Value& list = member(spec, "normalizers", "Sequence");
    if (!list.is_array()) throw DefinitionError("Sequence: `normalizers` must be a list");
    std::vector<std::unique_ptr<Normalizer>> steps;
    for (const json::Value& step : list) steps.push_back(read_normalizer(step));
    return std::make_unique<NormalizerSequence>(std::move(steps));
  }
  if (type == "NFC") return std::make_unique<UnicodeForm>(false, true);
  if (type == "NFD") return std::make_unique<UnicodeForm>(false, false);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(true, true);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(true, false);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "Strip") {
    return std::make_unique<Strip>(flag(spec, "strip_left", true), flag(spec, "strip_right", true));
  }
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Replace") {
    return std::make_unique<Replace>(read_pattern(spec, "Replace"),
                                     text(spec, "content").value_or(""));
  }
  if (type == "Prepend") return std::make_unique<Prepend>(text(spec, "prepend").value_or(""));
  if (type == "BertNormalizer") return std::make_unique<BertNormalizer>(spec);
  if (type == "Precompiled") return std::make_unique<Precompiled>(spec);
  throw DefinitionError(fmt::format("unknown normalizer type `{}`", type));
}

// ---- Pre-tokenizers -----------------------------------------------------

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual Result<> apply(std::vector<Piece>& pieces) const = 0;
};

// Cuts every piece that has no tokens yet with `cut`; empty pieces are dropped.
template <class F>
Result<> split_pieces(std::vector<Piece>& pieces, F cut) {
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (Piece& piece : pieces) {
    if (piece.done) {
      out.push_back(std::move(piece));
      continue;
    }
    Result<std::vector<NormalizedText>> parts = cut(piece.text);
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
      t.replace(char_stretches(t.text(), [](char32_t c) { return c == U' '; }), replacement_);
      bool starts = t.text().starts_with(replacement_);
      if ((prepend_ == Prepend::Always && !starts) ||
          (prepend_ == Prepend::First && !starts && t.original_start() == 0)) {
        t.prepend(replacement_);
      }
      if (!split_) return std::vector<NormalizedText>{t};
      char32_t r = utf8::decode(replacement_)[0];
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
  static const std::array<char32_t, 256> chars = [] {
    std::array<char32_t, 256> out{};
    char32_t extra = 256;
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
          if (add_prefix_space_ && !t.text().starts_with(' ')) t.prepend(" ");
          if (!use_regex_) return std::vector<NormalizedText>{t};
          auto stretches = pattern_stretches(byte_level_pattern(), t.text());
          if (!stretches) return std::unexpected(stretches.error());
          return t.split(*stretches, SplitBehavior::Isolated);
        });
    if (!split) return split;
    const auto& chars = byte_chars();
    for (Piece& piece : pieces) {
      if (piece.done) continue;
      std::vector<CharChange> changes;
      const std::string& s = piece.text.text();
      changes.reserve(s.size());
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

std::unique_ptr<PreTokenizer> read_pre_tokenizer(const json::Value& spec) {
  std::string type = type_of(spec);
  if (type == "Sequence") {
    const json::Value& list = member(spec, "pretokenizers", "Sequence");
    if (!list.is_array()) throw DefinitionError("Sequence: `pretokenizers` must be a list");
    std::vector<std::unique_ptr<PreTokenizer>> steps;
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
    std::string replacement = text(spec, "replacement").value_or("\u2581");
    if (utf8::length(replacement) != 1) {
      throw DefinitionError("Metaspace: `replacement` must be one character");
    }
    auto prepend = Metaspace::Prepend::Always;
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
    return std::make_unique<ByteLevel>(flag(spec, "add_prefix_space", true),
                                       flag(spec, "use_regex", true));
  }
  throw DefinitionError(fmt::format("unknown pre-tokenizer type `{}`", type));
}

// ---- Post-processors: without special tokens only offset trimming is left.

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

// ---- Added tokens -------------------------------------------------------

struct AddedToken {
  uint32_t id;
  std::string content;
  bool single_word, lstrip, rstrip, normalized;
};

// Leftmost-longest matching of token texts in a byte trie.
class TokenTrie {
 public:
  TokenTrie() : values_{-1} {}
  void insert(std::string_view key, size_t index) {
    if (key.empty()) return;
    first_[static_cast<unsigned char>(key[0])] = true;
    uint32_t node = 0;
    for (char c : key) {
      auto [it, fresh] = edges_.try_emplace(edge(node, c), static_cast<uint32_t>(values_.size()));
      if (fresh) values_.push_back(-1);
      node = it->second;
    }
    if (values_[node] < 0) values_[node] = static_cast<int64_t>(index);
  }
  bool empty() const { return values_.size() == 1; }
  // The longest key at `at`: its length and index.
  std::optional<std::pair<size_t, size_t>> longest_at(std::string_view text, size_t at) const {
    if (!first_[static_cast<unsigned char>(text[at])]) return std::nullopt;
    std::optional<std::pair<size_t, size_t>> found;
    uint32_t node = 0;
    for (size_t k = at; k < text.size(); ++k) {
      auto it = edges_.find(edge(node, text[k]));
      if (it == edges_.end()) break;
      node = it->second;
      if (values_[node] >= 0) found = {{k + 1 - at, static_cast<size_t>(values_[node])}};
    }
    return found;
  }

 private:
  static uint64_t edge(uint32_t node, char c) {
    return (uint64_t{node} << 8) | static_cast<unsigned char>(c);
  }
  std::vector<int64_t> values_;
  std::unordered_map<uint64_t, uint32_t> edges_;
  std::array<bool, 256> first_{};
};

bool is_word_char(char32_t c) {
  return unicode::is_alphanumeric(c) || c == '_';
}

}  // namespace

struct Tokenizer::Parts {
  std::vector<AddedToken> added;
  IdMap added_ids;
  std::unordered_map<uint32_t, std::string_view> added_texts;
  TokenTrie raw_trie, normalized_trie;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<TokenModel> model;
  std::vector<bool> trims;  // one per offset trim, its add_prefix_space

  void split_added(std::vector<Piece>& pieces, const TokenTrie& trie) const;
  std::string_view token_text(uint32_t id) const {
    auto it = added_texts.find(id);
    return it != added_texts.end() ? it->second : model->id_to_token(id);
  }
};

// Cuts the added tokens out of the pieces that have no tokens yet.
void Tokenizer::Parts::split_added(std::vector<Piece>& pieces, const TokenTrie& trie) const {
  if (trie.empty()) return;
  std::vector<Piece> out;
  for (Piece& piece : pieces) {
    if (piece.done) {
      out.push_back(std::move(piece));
      continue;
    }
    const std::string& s = piece.text.text();
    size_t taken = 0;  // end of the last split
    auto emit = [&](size_t start, size_t end, std::optional<uint32_t> id) {
      if (start >= end) return;
      Piece part{piece.text.slice(start, end)};
      if (id) {
        part.done = true;
        part.tokens.push_back({*id, {0, end - start}});
      }
      out.push_back(std::move(part));
    };
    for (size_t i = 0; i < s.size();) {
      auto found = trie.longest_at(s, i);
      if (!found) {
        ++i;
        continue;
      }
      size_t start = i, stop = i + found->first;
      i = stop;
      const AddedToken& token = added[found->second];
      if (token.single_word) {
        size_t before = start, after = stop;
        bool word_before = start > 0 && is_word_char(utf8::prev(s, before));
        bool word_after = stop < s.size() && is_word_char(utf8::next(s, after));
        if (word_before || word_after) continue;
      }
      if (token.lstrip) {
        while (start > taken) {
          size_t back = start;
          if (!unicode::is_white_space(utf8::prev(s, back))) break;
          start = back;
        }
      }
      if (token.rstrip) {
        while (stop < s.size()) {
          size_t next = stop;
          if (!unicode::is_white_space(utf8::next(s, next))) break;
          stop = next;
        }
        i = std::max(i, stop);
      }
      if (start < taken) continue;
      emit(taken, start, std::nullopt);
      emit(start, stop, token.id);
      taken = stop;
    }
    emit(taken, s.size(), std::nullopt);
  }
  pieces = std::move(out);
}

Tokenizer::Tokenizer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

namespace {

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
    for (size_t i = 0; i < parts->added.size(); ++i) {
      const AddedToken& token = parts->added[i];
      auto [it, fresh] = parts->added_ids.try_emplace(token.content, token.id);
      if (fresh) parts->added_texts.emplace(token.id, it->first);
      if (!token.normalized) {
        parts->raw_trie.insert(token.content, i);
        continue;
      }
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
  if (text.empty()) return Encoding{};
  pieces.push_back({NormalizedText(text)});
  p.split_added(pieces, p.raw_trie);
  if (p.normalizer) {
    for (Piece& piece : pieces) {
      if (piece.done) continue;
      if (auto done = p.normalizer->normalize(piece.text); !done)
        return std::unexpected(done.error());
    }
    std::erase_if(pieces, [](const Piece& piece) { return !piece.done && piece.text.empty(); });
  }
  p.split_added(pieces, p.normalized_trie);
  if (p.pre_tokenizer) {
    if (auto done = p.pre_tokenizer->apply(pieces); !done) return std::unexpected(done.error());
  }
  Encoding out;
  for (Piece& piece : pieces) {
    if (!piece.done) {
      if (auto done = p.model->tokenize(piece.text.text(), piece.tokens); !done) {
        return std::unexpected(done.error());
      }
    }
    for (const Token& token : piece.tokens) {
      out.ids.push_back(token.id);
      out.offsets.push_back(piece.text.original_range(token.offsets.first, token.offsets.second));
    }
  }
  // Offset trimming of byte-level tokens: the spaces a token begins or ends
  // with are taken out of its range.
  for (bool add_prefix_space : p.trims) {
    for (size_t i = 0; i < out.ids.size(); ++i) {
      std::u32string token = utf8::decode(p.token_text(out.ids[i]));
      auto space = [](char32_t c) { return c == 0x120 || unicode::is_white_space(c); };
      size_t lead = 0, trail = 0;
      while (lead < token.size() && space(token[lead])) ++lead;
      while (trail < token.size() && space(token[token.size() - 1 - trail])) ++trail;
      Offsets& o = out.offsets[i];
      if (lead > 0) {
        bool first = i == 0 || o.first == 0;
        if (!(first && add_prefix_space && lead == 1)) o.first = std::min(o.first + lead, o.second);
      }
      if (trail > 0 && o.second >= trail) o.second = std::max(o.second - trail, o.first);
    }
  }
  return out;
}

}  // namespace kivo::detect
