#include "detect/known_values.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/ascii.hpp"
#include "base/parallel.hpp"
#include "base/text_hash.hpp"
#include "base/unicode.hpp"

namespace kivo::detect {

// A known value taken apart: its words, or its characters.
struct PreparedValue {
  bool word_form = false;
  std::vector<std::string> capitals;
  std::vector<size_t> capital_lengths;  // in characters
  std::vector<std::string> particles;
  std::u32string compact;
  // The separators the value begins and ends with ("(" of "(298) 842-8918"),
  // white space left out: a match takes them in where the text has them.
  std::u32string lead, trail;
};

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// The character at `i`, ASCII first, and the Unicode properties asked of
// it, ASCII answered here: a cell's search reads every character of it
// several times, and most are ASCII.
char32_t next_char(std::string_view text, size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return utf8::next(text, i);
}
bool white(char32_t c) {
  return c < 0x80 ? c == ' ' || (c >= '\t' && c <= '\r') : unicode::is_white_space(c);
}
bool alphanumeric(char32_t c) {
  return c < 0x80 ? is_ascii_alnum(c) : unicode::is_alphanumeric(c);
}

// Takes `raw` apart into `p`, whose lists are emptied first and keep their room.
Result<> prepare(const TextScanner& scanner, std::string_view raw, PreparedValue& p) {
  std::string_view value = unicode::trim(raw);
  p.word_form = false;
  p.capitals.clear();
  p.capital_lengths.clear();
  p.particles.clear();
  p.lead.clear();
  p.trail.clear();
  bool at_or_digit =
      std::any_of(value.begin(), value.end(), [](char c) { return c == '@' || is_ascii_digit(c); });
  if (!at_or_digit) {
    auto capitals = capitalised_words(scanner, value);
    if (!capitals) return std::unexpected(capitals.error());
    p.capitals = std::move(*capitals);
  }
  if (p.capitals.empty()) {
    // All lower-case values, and values with "@" or digits, are read as
    // characters.
    p.compact = compact_chars(value);
    // The separators of the runs of separators and white space at either
    // edge: the trailing run is the one no other character follows.
    bool leading = true;
    for (size_t i = 0; i < value.size();) {
      const char32_t c = next_char(value, i);
      const bool space = unicode::is_white_space(c);
      if (!space && !is_compact_separator(c)) {
        leading = false;
        p.trail.clear();
      } else if (!space) {
        if (leading) p.lead.push_back(c);
        p.trail.push_back(c);
      }
    }
    return {};
  }
  p.compact.clear();
  p.word_form = true;
  for (const std::string& c : p.capitals) p.capital_lengths.push_back(utf8::length(c));
  auto particles = particle_words(scanner, value);
  if (!particles) return std::unexpected(particles.error());
  p.particles = std::move(*particles);
  return {};
}

Result<PreparedValue> prepare(const TextScanner& scanner, std::string_view raw) {
  PreparedValue p;
  if (auto done = prepare(scanner, raw, p); !done) return std::unexpected(done.error());
  return p;
}

// The first four folded characters of a word (all of them when shorter): a
// word can match a capital word only where these are the same.
std::string_view capital_key(std::string_view folded) {
  return folded.substr(0, utf8::prefix_bytes(folded, 4));
}

struct Word {
  size_t start, end;
  std::string folded;  // empty for a word that begins with a digit
  size_t folded_length = 0;
  size_t letters = 0;
  bool capital = false, lower = false, only_letters = true;
  size_t chars = 0;
  size_t slot = kNone;  // the value it matched directly
  bool marked = false, bridge = false;
  // An e-mail or web address: it stands for all the words inside it, matches
  // nothing, and ends every name stretch that reaches it.
  bool address = false;
};

Word read_word(std::string_view text, size_t start, size_t end) {
  Word w{start, end, {}};
  std::string_view s = text.substr(start, end - start);
  for (size_t i = 0; i < s.size();) {
    char32_t c = next_char(s, i);
    bool letter = c < 0x80 ? is_ascii_alpha(c) : unicode::is_alphabetic(c);
    w.letters += letter;
    w.only_letters = w.only_letters && letter;
    ++w.chars;
  }
  size_t i = 0;
  w.lower = unicode::is_lowercase(utf8::next(s, i));
  w.capital = starts_with_capital(s);
  if (!is_ascii_digit(s[0])) {
    w.folded = fold_word(s);
    w.folded_length = utf8::length(w.folded);
  }
  return w;
}

bool matches_capital(const Word& w, const std::string& c, size_t c_length) {
  if (w.folded == c) return w.capital || w.folded_length > 2;
  if (!w.capital || c_length <= 3) return false;
  size_t p = std::max<size_t>(4, c_length - 2);
  if (w.folded_length < p) return false;
  size_t diff =
      w.folded_length > c_length ? w.folded_length - c_length : c_length - w.folded_length;
  if (diff >= 5) return false;
  size_t wb = utf8::prefix_bytes(w.folded, p), cb = utf8::prefix_bytes(c, p);
  return std::string_view(w.folded).substr(0, wb) == std::string_view(c).substr(0, cb);
}

// Only white space, "-", ".", U+2010 or U+2011, and no line feed.
bool name_gap(std::string_view gap) {
  for (size_t i = 0; i < gap.size();) {
    char32_t c = utf8::next(gap, i);
    if (c == U'\n') return false;
    if (!unicode::is_white_space(c) && c != U'-' && c != U'.' && c != U'\u2010' && c != U'\u2011') {
      return false;
    }
  }
  return true;
}

bool all_white(std::string_view gap) {
  return unicode::trim(gap).empty();
}

// One or more white-space characters, optionally after full stops ("Dr. ").
bool title_gap(std::string_view gap) {
  size_t dots = gap.find_first_not_of('.');
  if (dots == std::string_view::npos) return false;
  std::string_view rest = gap.substr(dots);
  return !rest.empty() && all_white(rest);
}

class NameFinder {
 public:
  // (key, value, capital) of each capital word of the values.
  using Keyed = std::tuple<std::string_view, size_t, size_t>;
  // `by_key` is a list kept from search to search.
  NameFinder(std::string_view text, std::vector<Word>& words,
             const std::vector<const PreparedValue*>& values, std::vector<Keyed>& by_key)
      : text_(text), w_(words), values_(values), by_key_(by_key) {}

  void run(std::vector<KnownMatch>& out) {
    match_directly();
    for (size_t i = 0; i < w_.size(); ++i) {
      if (w_[i].slot != kNone && w_[i].capital) grow(i);
    }
    for (size_t i = 0; i < w_.size(); ++i) {
      if (w_[i].slot != kNone) find_bridges(i);
    }
    spans(out);
  }

 private:
  std::string_view gap(size_t left, size_t right) const {
    return text_.substr(w_[left].end, w_[right].start - w_[left].end);
  }

  // A word can match only capital words that share its first four folded
  // characters (all of them when shorter): the prefix rule compares at least
  // four. So each word is tried against those alone, in value and word order.
  void match_directly() {
    // Sorted: a key's capitals in value and word order.
    std::vector<Keyed>& by_key = by_key_;
    by_key.clear();
    for (size_t v = 0; v < values_.size(); ++v) {
      const PreparedValue& p = *values_[v];
      if (!p.word_form) continue;
      for (size_t c = 0; c < p.capitals.size(); ++c)
        by_key.emplace_back(capital_key(p.capitals[c]), v, c);
    }
    std::sort(by_key.begin(), by_key.end());
    for (Word& w : w_) {
      if (w.folded.empty()) continue;
      const std::string_view key = capital_key(w.folded);
      auto from = std::lower_bound(by_key.begin(), by_key.end(), key,
                                   [](const auto& e, std::string_view k) { return get<0>(e) < k; });
      for (; from != by_key.end() && get<0>(*from) == key; ++from) {
        const auto [_, v, c] = *from;
        const PreparedValue& p = *values_[v];
        if (matches_capital(w, p.capitals[c], p.capital_lengths[c])) {
          w.slot = v;
          w.marked = true;
          break;
        }
      }
    }
  }

  // Particles, then initials and a title to the left; an initial to the right.
  void grow(size_t i) {
    const PreparedValue& value = *values_[w_[i].slot];
    size_t cur = i;
    for (int n = 0; n < 2 && cur > 0; ++n) {
      Word& before = w_[cur - 1];
      if (before.marked || !all_white(gap(cur - 1, cur))) break;
      if (std::find(value.particles.begin(), value.particles.end(), before.folded) ==
          value.particles.end()) {
        break;
      }
      before.marked = true;
      --cur;
    }
    while (cur > 0) {
      Word& before = w_[cur - 1];
      std::string_view between = gap(cur - 1, cur);
      if (before.marked || !name_gap(between)) break;
      if (before.letters == 1 && before.capital) {
        before.marked = true;
        --cur;
        continue;
      }
      if (before.capital && before.only_letters && before.letters <= 4 && title_gap(between)) {
        before.marked = true;
      }
      break;
    }
    if (i + 1 < w_.size()) {
      Word& after = w_[i + 1];
      std::string_view between = gap(i, i + 1);
      if (!after.marked && after.letters == 1 && after.capital && !between.empty() &&
          all_white(between)) {
        after.marked = true;
      }
    }
  }

  // Short lower-case words between two words of the same value ("van").
  void find_bridges(size_t i) {
    for (size_t d : {2, 3}) {
      if (i + d >= w_.size() || w_[i + d].slot != w_[i].slot) continue;
      bool bridged = true;
      for (size_t k = i + 1; k < i + d; ++k) {
        bridged = bridged && w_[k].lower && w_[k].chars <= 4 && w_[k].only_letters;
      }
      if (!bridged) continue;
      for (size_t k = i + 1; k < i + d; ++k) w_[k].bridge = true;
      return;
    }
  }

  void spans(std::vector<KnownMatch>& out) const {
    for (size_t k = 0; k < w_.size();) {
      if (!w_[k].marked) {
        ++k;
        continue;
      }
      size_t value = w_[k].slot, last = k;
      for (size_t m = k + 1; m < w_.size(); ++m) {
        if (!w_[m].marked && !w_[m].bridge) break;
        if (!w_[last].bridge && !w_[m].bridge && !name_gap(gap(last, m))) break;
        if (w_[m].slot != kNone) {
          if (value != kNone && w_[m].slot != value) break;
          value = w_[m].slot;
        }
        last = m;
      }
      if (value != kNone) {
        size_t end = w_[last].end;
        if (w_[last].letters == 1 && end < text_.size() && text_[end] == '.') ++end;
        out.push_back({w_[k].start, end, value});
      }
      k = last + 1;
    }
  }

  std::string_view text_;
  std::vector<Word>& w_;
  const std::vector<const PreparedValue*>& values_;
  std::vector<Keyed>& by_key_;
};

// The lower-case form of `c` when it is one character.
bool lower_one(char32_t c, char32_t& out) {
  if (c < 0x80) {
    out = ascii_lower(c);
    return true;
  }
  std::u32string l = lower_chars(c);
  if (l.size() != 1) return false;
  out = l[0];
  return true;
}

// The word starts of `text` (alphanumeric characters with none before them)
// as (lower-case form of their first character, offset), sorted; a
// character that lower-cases to several never starts a match.
using WordStart = std::pair<char32_t, size_t>;
void word_starts(std::string_view text, std::vector<WordStart>& starts) {
  starts.clear();
  bool after_alnum = false;
  for (size_t s = 0; s < text.size();) {
    size_t at = s;
    char32_t first = next_char(text, s);
    bool alnum = alphanumeric(first);
    bool start = alnum && !after_alnum;
    after_alnum = alnum;
    char32_t lower;
    if (start && lower_one(first, lower)) starts.emplace_back(lower, at);
  }
  std::sort(starts.begin(), starts.end());
}

// How far the separators `seps` stand in `text` going back from `at` (or,
// `forward`, on from it), white space between them passed over: the offset
// after the last of them read, `at` when the first is not there.
size_t take_separators(std::string_view text, size_t at, std::u32string_view seps, bool forward) {
  size_t reached = at, i = at;
  for (size_t k = 0; k < seps.size();) {
    if (forward ? i >= text.size() : i == 0) break;
    char32_t c = forward ? utf8::next(text, i) : utf8::prev(text, i);
    if (unicode::is_white_space(c)) continue;
    if (c != (forward ? seps[k] : seps[seps.size() - 1 - k])) break;
    ++k;
    reached = i;
  }
  return reached;
}

// Every place where the value is read from a word start, white space and
// number separators skipped, with no letter or digit right after it. The
// match covers the separators the value begins and ends with where the text
// has them, so that the value put back in its place gives the text again.
void find_compact(std::string_view text, std::span<const WordStart> starts, const PreparedValue& p,
                  size_t index, std::vector<KnownMatch>& out) {
  const std::u32string& seq = p.compact;
  for (const auto& [_, start] : starts) {
    size_t pos = start, matched = 0;
    while (matched < seq.size() && pos < text.size()) {
      char32_t c = next_char(text, pos);
      if (white(c) || is_compact_separator(c)) continue;
      char32_t lower;
      if (!lower_one(c, lower) || lower != seq[matched]) break;
      ++matched;
    }
    if (matched < seq.size()) continue;
    if (pos < text.size()) {
      size_t i = pos;
      if (alphanumeric(next_char(text, i))) continue;
    }
    out.push_back({take_separators(text, start, p.lead, false),
                   take_separators(text, pos, p.trail, true), index});
  }
}

// FNV-1a over characters, taken one at a time as a text is read.
constexpr uint64_t kHashStart = 14695981039346656037ull;
uint64_t hash_step(uint64_t hash, char32_t c) {
  return (hash ^ c) * 1099511628211ull;
}

// The first five characters of a value read as characters: no value
// begins otherwise at a word start whose first five differ.
constexpr size_t kOpening = 5;
uint32_t opening(uint64_t hash) {
  return static_cast<uint32_t>(hash >> 32);
}

uint64_t key_hash(std::string_view folded) {
  return std::hash<std::string_view>{}(capital_key(folded));
}

// key_hash(fold_word(word)) without folding the whole word where its key is
// ASCII: folding leaves ASCII letters as they are but for their case, and
// drops only marks after them.
uint64_t word_key_hash(std::string_view word) {
  const size_t n = std::min<size_t>(word.size(), 4);
  char key[4];
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(word[i]) >= 0x80) return key_hash(fold_word(word));
    key[i] = ascii_lower(word[i]);
  }
  return std::hash<std::string_view>{}(std::string_view(key, n));
}

}  // namespace

void KnownValueIndex::gather(const TextScanner& scanner, uint32_t id, std::string_view value,
                             Gathered& into, BitSketch& openings, BitSketch& shapes) {
  auto p = prepare(scanner, value);
  if (!p) {
    into.always.push_back(id);
    return;
  }
  if (p->word_form) {
    for (const std::string& c : p->capitals) into.words.push_back({key_hash(c), id});
  } else if (p->compact.size() >= kOpening) {
    const std::u32string& chars = p->compact;
    uint64_t hash = kHashStart;
    for (size_t i = 0; i < chars.size(); ++i) {
      hash = hash_step(hash, chars[i]);
      if (i + 1 == kOpening) openings.add(opening(hash));
    }
    into.compact.push_back({hash, id});
    shapes.add(end_shape(chars.size(), chars[0], chars[chars.size() - 2], chars.back()));
    into.longest = std::max(into.longest, chars.size());
  }
}

void KnownValueIndex::add(const TextScanner& scanner, uint32_t id, std::string_view value) {
  start_sketches(size_t{1} << 20);  // their most
  gather(scanner, id, value, gathered_, openings_, shapes_);
}

// Each piece of the ids is taken apart on a worker; what the pieces
// gathered is joined in their order, as add would have gathered it.
void KnownValueIndex::add_all_and_seal(const TextScanner& scanner, std::span<const uint32_t> ids,
                                       const std::function<std::string_view(uint32_t)>& value,
                                       size_t workers) {
  constexpr size_t kPiece = 4096;
  const size_t pieces = (ids.size() + kPiece - 1) / kPiece;
  std::vector<Gathered> gathered(pieces);
  start_sketches(ids.size());
  run_in_pieces(std::max<size_t>(1, std::min(workers, pieces)), pieces, [&](size_t, size_t p) {
    for (size_t i = p * kPiece; i < std::min(ids.size(), (p + 1) * kPiece); ++i)
      gather(scanner, ids[i], value(ids[i]), gathered[p], openings_, shapes_);
  });
  auto join = [&](auto member, std::vector<Hashed>& into) {
    size_t total = into.size();
    for (const Gathered& g : gathered) total += (g.*member).size();
    into.reserve(total);
    for (Gathered& g : gathered) {
      into.insert(into.end(), (g.*member).begin(), (g.*member).end());
      (g.*member) = {};
    }
  };
  join(&Gathered::words, gathered_.words);
  join(&Gathered::compact, gathered_.compact);
  for (const Gathered& g : gathered) {
    gathered_.always.insert(gathered_.always.end(), g.always.begin(), g.always.end());
    gathered_.longest = std::max(gathered_.longest, g.longest);
  }
  seal();
}

void KnownValueIndex::seal(std::vector<Hashed>& gathered, Entries& entries) {
  const size_t size = gathered.size();
  size_t words = 1;
  while (words * 8 < size) words *= 2;  // about one bit in eight set
  entries.bits.assign(words, 0);
  for (const auto& [hash, id] : gathered)
    entries.bits[(hash >> 6) & (words - 1)] |= 1ull << (hash & 63);
  // About eight entries to a bucket: two cache lines.
  int bucket_bits = 0;
  while ((size_t{1} << bucket_bits) * 8 < size) ++bucket_bits;
  entries.shift = 64 - bucket_bits;
  const int shift = entries.shift;
  auto bucket = [shift](uint64_t hash) { return shift == 64 ? 0 : hash >> shift; };
  // By bucket, then by the low half, then by id: hashes alike in both then
  // hold one entry for an id.
  constexpr size_t kSortInParts = size_t{1} << 15;
  sort_in_parts(gathered, kSortInParts, [&](const Hashed& a, const Hashed& b) {
    const uint64_t at = bucket(a.first), bt = bucket(b.first);
    if (at != bt) return at < bt;
    const auto al = static_cast<uint32_t>(a.first), bl = static_cast<uint32_t>(b.first);
    return al != bl ? al < bl : a.second < b.second;
  });
  entries.starts.assign((size_t{1} << bucket_bits) + 1, 0);
  entries.sorted.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const auto [hash, id] = gathered[i];
    const auto low = static_cast<uint32_t>(hash);
    if (i > 0 && bucket(gathered[i - 1].first) == bucket(hash) &&
        static_cast<uint32_t>(gathered[i - 1].first) == low && gathered[i - 1].second == id) {
      continue;
    }
    entries.sorted.push_back({low, id});
    ++entries.starts[bucket(hash) + 1];
  }
  std::vector<Hashed>().swap(gathered);
  for (size_t b = 1; b < entries.starts.size(); ++b) entries.starts[b] += entries.starts[b - 1];
}

void KnownValueIndex::start_sketches(size_t values) {
  if (sketching_) return;
  openings_ = shapes_ = BitSketch(values);
  sketching_ = true;
}

void KnownValueIndex::seal() {
  seal(gathered_.words, words_);
  seal(gathered_.compact, compact_);
  start_sketches(0);  // nothing added
  openings_.shrink();
  shapes_.shrink();
  always_ = std::move(gathered_.always);
  longest_ = gathered_.longest;
  gathered_ = {};
}

void KnownValueIndex::prefetch(const Entries& entries, uint64_t hash) {
  __builtin_prefetch(&entries.bits[(hash >> 6) & (entries.bits.size() - 1)]);
  __builtin_prefetch(&entries.starts[entries.shift == 64 ? 0 : hash >> entries.shift]);
}

void KnownValueIndex::add_ids(const Entries& entries, uint64_t hash, std::vector<uint32_t>& out) {
  if (!(entries.bits[(hash >> 6) & (entries.bits.size() - 1)] >> (hash & 63) & 1)) return;
  const size_t bucket = entries.shift == 64 ? 0 : hash >> entries.shift;
  const auto low = static_cast<uint32_t>(hash);
  const auto end = entries.sorted.begin() + entries.starts[bucket + 1];
  auto it = entries.sorted.begin() + entries.starts[bucket];
  while (it != end && it->low < low) ++it;
  for (; it != end && it->low == low; ++it) out.push_back(it->id);
}

// The same reading as find_known_values: capitals by the words of the text,
// and values read as characters from every word start, white space and
// number separators skipped, wherever no letter or digit follows.
Result<> KnownValueIndex::candidates(const TextScanner& scanner, std::string_view text,
                                     std::vector<uint32_t>& out) const {
  out = always_;
  auto subject = Subject::check(text);
  if (!subject) return std::unexpected(subject.error());
  // The places of the values read as characters are found first and their
  // look-ups, which mostly miss the cache, asked for before the words are
  // searched: they arrive meanwhile.
  std::array<uint64_t, 32> pending;
  size_t waiting = 0;
  if (!compact_.sorted.empty()) {
    bool after_alnum = false;
    for (size_t s = 0; s < text.size();) {
      const size_t at = s;
      const bool alnum = alphanumeric(next_char(text, s));
      const bool start = alnum && !after_alnum;
      after_alnum = alnum;
      if (!start) continue;
      uint64_t hash = kHashStart;
      char32_t first = 0, before_last = 0, last = 0;
      for (size_t pos = at, read = 0; read < longest_ && pos < text.size();) {
        char32_t c = next_char(text, pos);
        if (white(c) || is_compact_separator(c)) continue;
        char32_t lower;
        if (!lower_one(c, lower)) break;
        hash = hash_step(hash, lower);
        before_last = last;
        last = lower;
        if (++read == 1) first = lower;
        if (read < kOpening) continue;
        if (read == kOpening && !openings_.holds(opening(hash))) break;
        size_t after = pos;
        if ((pos == text.size() || !alphanumeric(next_char(text, after))) &&
            shapes_.holds(end_shape(read, first, before_last, last))) {
          if (waiting == pending.size()) {
            for (uint64_t h : pending) add_ids(compact_, h, out);
            waiting = 0;
          }
          prefetch(compact_, hash);
          pending[waiting++] = hash;
        }
      }
    }
  }
  if (!words_.sorted.empty()) {
    auto matches = scanner.word.find_all(*subject);
    if (!matches) return std::unexpected(matches.error());
    for (const Match& m : *matches) {
      std::string_view word = text.substr(m.start(), m.end() - m.start());
      if (!is_ascii_digit(word[0])) add_ids(words_, word_key_hash(word), out);
    }
  }
  for (size_t i = 0; i < waiting; ++i) add_ids(compact_, pending[i], out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return {};
}

struct KnownValueForms::Cache {
  std::unordered_map<std::string, PreparedValue, TextHash, std::equal_to<>> forms;
  // Values with a digit or "@" (e-mail addresses, phone numbers, IBANs)
  // mostly stand in one row alone: kept, they would cost a place each and
  // push the names out. They are taken apart for the text at hand, into
  // the first `passing_used` of these, which keep their room from text to
  // text.
  std::deque<PreparedValue> passing;
  size_t passing_used = 0;
  // The lists of a search.
  std::vector<const PreparedValue*> prepared;
  std::vector<Word> words;
  std::vector<NameFinder::Keyed> by_key;
  std::vector<WordStart> starts;
};

KnownValueForms::KnownValueForms() : cache_(std::make_unique<Cache>()) {}
KnownValueForms::~KnownValueForms() = default;
KnownValueForms::KnownValueForms(KnownValueForms&&) noexcept = default;
KnownValueForms& KnownValueForms::operator=(KnownValueForms&&) noexcept = default;

Result<const PreparedValue*> KnownValueForms::get(const TextScanner& scanner,
                                                  std::string_view value) {
  if (std::any_of(value.begin(), value.end(),
                  [](char c) { return c == '@' || is_ascii_digit(c); })) {
    if (cache_->passing_used == cache_->passing.size()) cache_->passing.emplace_back();
    PreparedValue& p = cache_->passing[cache_->passing_used++];
    if (auto done = prepare(scanner, value, p); !done) return std::unexpected(done.error());
    return &p;
  }
  auto it = cache_->forms.find(value);
  if (it == cache_->forms.end()) {
    auto p = prepare(scanner, value);
    if (!p) return std::unexpected(p.error());
    it = cache_->forms.emplace(std::string(value), std::move(*p)).first;
  }
  return &it->second;
}

void KnownValueForms::forget_if_full() {
  cache_->passing_used = 0;
  if (cache_->forms.size() > kKept) cache_->forms.clear();
}

size_t KnownValueForms::size() const {
  return cache_->forms.size();
}

Result<std::vector<KnownMatch>> find_known_values(const TextScanner& scanner, std::string_view text,
                                                  const std::vector<KnownValue>& values,
                                                  KnownValueForms* forms,
                                                  const std::vector<Range>* addresses) {
  std::vector<KnownMatch> found;
  if (values.empty() || text.empty()) return found;
  auto subject = Subject::check(text);
  if (!subject) return std::unexpected(subject.error());
  KnownValueForms own;
  if (!forms) forms = &own;
  forms->forget_if_full();
  KnownValueForms::Cache& kept = *forms->cache_;
  std::vector<const PreparedValue*>& prepared = kept.prepared;
  prepared.clear();
  bool any_words = false, any_compact = false;
  for (const KnownValue& v : values) {
    auto p = forms->get(scanner, v.value);
    if (!p) return std::unexpected(p.error());
    any_words = any_words || (*p)->word_form;
    any_compact = any_compact || (!(*p)->word_form && (*p)->compact.size() > 4);
    prepared.push_back(*p);
  }
  if (any_words) {
    auto matches = scanner.word.find_all(*subject);
    if (!matches) return std::unexpected(matches.error());
    std::vector<Range> own;
    if (!addresses) {
      auto found_addresses = find_addresses(scanner, *subject);
      if (!found_addresses) return std::unexpected(found_addresses.error());
      own = std::move(*found_addresses);
      addresses = &own;
    }
    std::vector<Word>& words = kept.words;
    words.clear();
    auto address = addresses->begin();
    for (const Match& m : *matches) {
      while (address != addresses->end() && address->end <= m.start()) ++address;
      if (address == addresses->end() || m.end() <= address->start) {
        words.push_back(read_word(text, m.start(), m.end()));
      } else if (words.empty() || !words.back().address || words.back().start != address->start) {
        Word barrier{address->start, address->end, {}};
        barrier.only_letters = false;
        barrier.address = true;
        words.push_back(std::move(barrier));
      }
    }
    NameFinder(text, words, prepared, kept.by_key).run(found);
  }
  if (any_compact) {
    std::vector<WordStart>& starts = kept.starts;
    word_starts(text, starts);
    for (size_t v = 0; v < prepared.size(); ++v) {
      const PreparedValue& p = *prepared[v];
      if (p.word_form || p.compact.size() <= 4) continue;
      const char32_t first = p.compact[0];
      auto from = std::lower_bound(starts.begin(), starts.end(), WordStart{first, 0});
      auto to = std::lower_bound(from, starts.end(), WordStart{first + 1, 0});
      find_compact(text, {from, to}, p, v, found);
    }
  }
  return found;
}

}  // namespace kivo::detect
