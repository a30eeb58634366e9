/*
 * Turns the normalizer objects of tokenizer.json into Normalizer steps that rewrite a
 * NormalizedText in place. read_normalizer dispatches on "type", recursing for Sequence, and
 * throws DefinitionError for anything it cannot read. Most steps build one CharChange per output
 * character, with 0 for a character in an input character's place, 1 for an added one and a
 * negative count for removals that follow it, and hand the list to NormalizedText::transform.
 * filter and unicode_form are shared by several steps. Precompiled instead walks a decoded
 * double-array trie of replacements.
 */
#include "detect/tokenizer_normalizers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/pattern.hpp"
#include "base/unicode.hpp"
#include "detect/tokenizer_models.hpp"

namespace kivo::detect {

using namespace tokenizer_json;

namespace {

// Keeps the characters for which `keep` holds; a removed character goes with
// the kept one before it.
template <class F>
void filter(NormalizedText& text, F keep) {
  // A kept character is pushed only once the next kept one, or the end, is reached, because its
  // change counts the removed characters after it; removals before the first kept character go in
  // removed_first. Example: keeping letters in "a'b" gives {a,-1},{b,0} and removed_first 0, while
  // keeping nothing gives no changes and removed_first equal to the character count.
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

class NormalizerSequence : public Normalizer {
 public:
  explicit NormalizerSequence(std::vector<std::unique_ptr<Normalizer>> steps)
      : steps_(std::move(steps)) {}
  // The first error is returned at once, and the remaining steps are skipped.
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
  // ASCII is unchanged by every Unicode form, so no change list is built.
  if (is_ascii(text.text())) return;
  std::vector<CharChange> chars;
  const std::string& s = text.text();
  for (size_t i = 0; i < s.size();) {
    std::u32string d = unicode::decompose(utf8::next(s, i), compatibility);
    // The first character of a decomposition takes the original's place; any further ones are
    // marked as inserted.
    for (size_t k = 0; k < d.size(); ++k) chars.push_back({d[k], k == 0 ? 0 : 1});
  }
  // Canonical ordering: each run of nonzero combining classes is stable-sorted by class, so marks
  // of equal class keep their order.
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
  // starter is the index in out of the last class-0 character. A mark is blocked from it when a
  // character between them has class 0 or a class not lower than the mark's; an unblocked pair
  // with a composite replaces the starter, and a zero from compose_pair means there is none.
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
            // The absorbed character is gone, so its change less one is added. Example: a separate
            // e and acute (0 and 0) compose to -1; a decomposed é (0 and 1) recomposes to 0.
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
    // A–Z are shifted by 32 by hand; char_to_lower may return several characters, the extras being
    // marked as inserted.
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
    // Counts are in characters; the trailing scan stops at size minus lead, so all-white-space
    // text is not counted twice.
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
    // Only the last kept character carries the trailing count; the leading count goes to transform
    // separately. Example: "  ab " gives {a,0},{b,-1} and lead 2.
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
    // Marks are dropped without decomposing first, so precomposed letters keep their accents
    // unless an NFD or NFKD step runs earlier.
    filter(text, [](char32_t c) { return !unicode::is_mark(c); });
    return {};
  }
};

class Replace : public Normalizer {
 public:
  Replace(std::optional<Pattern> pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  Result<> normalize(NormalizedText& text) const override {
    // Without a pattern nothing happens; a matching error is returned with the text untouched. An
    // empty content deletes the matches.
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

class BertNormalizer : public Normalizer {
 public:
  explicit BertNormalizer(const json::Value& spec)
      : clean_text_(flag(spec, "clean_text", true)),
        chinese_(flag(spec, "handle_chinese_chars", true)),
        lowercase_(flag(spec, "lowercase", true)) {
    // Set in the body because its default is the lowercase setting.
    strip_accents_ = flag(spec, "strip_accents", lowercase_);
  }
  // The steps run in a fixed order (clean, space out Chinese characters, strip accents,
  // lowercase), each on the previous one's output.
  Result<> normalize(NormalizedText& text) const override {
    if (clean_text_) {
      // Tab, newline and carriage return survive this filter so that map, which rewrites one
      // character for one, turns them into spaces.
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
          // Three entries for one original character: two are marked inserted, so X becomes " X ".
          changes.insert(changes.end(), {{U' ', 0}, {c, 1}, {U' ', 1}});
        } else {
          changes.push_back({c, 0});
        }
      }
      text.transform(changes);
    }
    if (strip_accents_) {
      // Canonical decomposition first splits precomposed letters so their accents become
      // nonspacing marks for the filter.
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

// Decoding stops at the first '='; any other character outside the alphabet, white space included,
// throws. A byte is emitted whenever 8 bits are pending, so four characters give three bytes and
// fewer than 8 leftover bits are dropped.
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
  // A null or empty map leaves units_ empty, which makes lookup and normalize do nothing.
  if (map.is_null()) return;
  if (!map.is_string())
    throw DefinitionError("Precompiled: `precompiled_charsmap` must be a string");
  std::string bytes = base64_decode(map.get_ref<const std::string&>());
  if (bytes.empty()) return;
  if (bytes.size() < 4) throw DefinitionError("Precompiled: the character map is cut short");
  // Layout: the trie's byte size as a little-endian 32-bit number, the trie as little-endian
  // 32-bit units, then the replacement strings up to the end.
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
  // A unit's offset is its bits from 10 up, shifted left by 8 when bit 9 is set.
  auto offset = [](uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); };
  size_t node = 0;
  uint32_t unit = units_[0];
  node ^= offset(unit);
  // XOR with the byte gives the child, whose low 8 bits plus bit 31 must equal the byte; bit 8
  // marks a value, whose unit indexes replacements_, and the replacement runs to the next NUL. A
  // NUL in chunk, an index out of range or invalid UTF-8 means no match.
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
  // A longer replacement marks its last diff characters as inserted; a shorter one adds diff to
  // the last entry. Example: two characters replaced by one give -1; one replaced by three gives
  // 0, 1, 1.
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
  // A grapheme under 6 bytes is first looked up whole; otherwise, or when it is not found, each
  // character is looked up alone and kept when absent.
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

}  // namespace

// A missing or unknown type throws; Sequence reads its list recursively in order, and Strip strips
// both sides by default.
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

}  // namespace kivo::detect
