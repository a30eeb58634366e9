// Written by hand: a combined regular expression of thousands of literals
// exceeds the pattern engine's size limit; Debian's multi-literal engines
// (Hyperscan, Vectorscan) report every match by its end and fold case by
// their own rules, not Unicode's simple folding with the first literal in
// list order winning at the leftmost start; and an Aho-Corasick automaton
// or RE2 set over millions of values takes many times their size in memory.
// So the literals are keyed by hashes of their folded characters: a bit
// filter and a table on the hash of their first few characters give the
// lengths worth trying at a start, and a table on the hash of the whole
// folded literal gives the literal of each length, checked character by
// character.
#include "base/literal_set.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/bit_sketch.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/unicode.hpp"

namespace kivo {

namespace {

// Literals are told apart by the hash of their first characters, this many
// or all of a shorter one.
constexpr size_t kPrefix = 4;  // packed() takes four
// Literals of at least this many characters are also filtered by the hash
// of their first this many: in a text, a start at which some literals' first
// kPrefix characters stand (a common word, say) is mostly passed over by one
// look, not one per length.
constexpr size_t kLongPrefix = 8;
// Literals of at least this many characters are also filtered by their
// first this many in a small table (a sketch): most starts at which some
// literals' first kPrefix characters stand are passed over without a miss
// in the cache, as are the lengths at which no literal ends as the text
// there does (their end_shape).
constexpr size_t kOpening = 6;

char32_t fold(char32_t cp) {
  if (cp < 0x80) return ascii_lower(cp);
  return unicode::simple_fold(cp);
}

// Polynomial hashes of folded characters modulo the prime 2^61 - 1, so that
// the hash of any stretch of a text follows from two prefix hashes.
__extension__ using Wide = unsigned __int128;
constexpr uint64_t kModulus = (uint64_t{1} << 61) - 1;
constexpr uint64_t kBase = 0x0a3b195354a9d5c7 % kModulus;

uint64_t mod_mul(uint64_t a, uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  uint64_t r = static_cast<uint64_t>(product & kModulus) + static_cast<uint64_t>(product >> 61);
  return r >= kModulus ? r - kModulus : r;
}

uint64_t mod_add(uint64_t a, uint64_t b) {
  uint64_t r = a + b;
  return r >= kModulus ? r - kModulus : r;
}

uint64_t extend(uint64_t hash, char32_t folded) {
  return mod_add(mod_mul(hash, kBase), folded + 1);
}

// Spreads a hash's bits over all 64, for the tables' slots and the filter.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

uint64_t table_size(size_t items) {
  uint64_t size = 16;
  while (size < items + items / 2) size <<= 1;
  return size;
}

// What a literal's folded characters give: its whole hash, the hash of its
// first min(kPrefix, length) characters, that of its first kLongPrefix (0
// when shorter), and its length in characters.
struct Folded {
  uint64_t hash = 0;
  uint64_t prefix = 0;
  uint64_t long_prefix = 0;
  uint32_t chars = 0;
};

// What the sketches of a set take of a literal: the hash of its first
// kOpening folded characters (none when shorter), its end_shape, and its
// first kPrefix folded characters packed where they are ASCII (none when
// not, or shorter).
struct Sketched {
  std::optional<uint32_t> opening;
  uint32_t shape = 0;
  std::optional<uint32_t> ascii_prefix;
};

// Four ASCII characters in one number.
uint32_t packed(char32_t a, char32_t b, char32_t c, char32_t d) {
  return a | b << 7 | c << 14 | d << 21;
}

Folded fold_literal(std::string_view literal, Sketched& sketched) {
  Folded f;
  char32_t first = 0, before_last = 0, last = 0;
  std::array<char32_t, kPrefix> opening{};
  for (size_t i = 0; i < literal.size();) {
    before_last = last;
    last = fold(utf8::next(literal, i));
    f.hash = extend(f.hash, last);
    if (f.chars < kPrefix) opening[f.chars] = last;
    if (++f.chars == 1) first = last;
    if (f.chars == kPrefix) f.prefix = f.hash;
    if (f.chars == kOpening) sketched.opening = static_cast<uint32_t>(f.hash);
    if (f.chars == kLongPrefix) f.long_prefix = f.hash;
    if (f.chars == std::numeric_limits<uint32_t>::max())
      throw InternalFailure("a literal too long for a literal set");
  }
  if (f.chars < kPrefix) f.prefix = f.hash;
  sketched.shape = end_shape(f.chars, first, before_last, last);
  if (f.chars >= kPrefix &&
      std::all_of(opening.begin(), opening.end(), [](char32_t c) { return c < 0x80; }))
    sketched.ascii_prefix = packed(opening[0], opening[1], opening[2], opening[3]);
  return f;
}

// Bits 40 to 42 of a mixed hash pick its part of the slots; the low bits
// pick a slot there, or a filter's word, and bits 52 to 63 a word's bits.
constexpr unsigned kPartBits = 40;

// A filter of hashes with two bits per hash, both in the one word the mixed
// hash picks: a look costs one memory access. Hashes may be added from
// several threads at once.
class BitFilter {
 public:
  // For `items` hashes, about 16 to 32 bits each.
  explicit BitFilter(size_t items)
      : words_(std::max<uint64_t>(1, table_size(items) / 8)), mask_(words_.size() - 1) {}
  void add(uint64_t mixed) {
    std::atomic_ref(words_[mixed & mask_]).fetch_or(bits(mixed), std::memory_order_relaxed);
  }
  void prefetch(uint64_t mixed) const { __builtin_prefetch(&words_[mixed & mask_]); }
  bool may_hold(uint64_t mixed) const {
    return (words_[mixed & mask_] & bits(mixed)) == bits(mixed);
  }

 private:
  static uint64_t bits(uint64_t mixed) {
    return (uint64_t{1} << (mixed >> 52 & 63)) | (uint64_t{1} << (mixed >> 58));
  }
  std::vector<uint64_t> words_;
  uint64_t mask_;
};

bool folded_equal(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (fold(utf8::next(a, i)) != fold(utf8::next(b, j))) return false;
  return i == a.size() && j == b.size();
}

}  // namespace

struct LiteralSet::Tables {
  // The lengths of the literals whose first characters hash to `key`
  // (several keys may share a bucket's hash: then they share its lengths).
  struct Bucket {
    uint64_t key;
    uint32_t begin;
    uint32_t count;  // 0: an empty slot
  };

  // The construction list, and the strings it views where the set was
  // given strings; in the tables, whose place never changes.
  std::vector<std::string> owned;
  std::vector<std::string_view> literals;
  // (hash's high half << 32) | (position in the list + 1); 0 is empty. Of
  // literals with equal folded characters only the first has a slot. The
  // slots are cut into parts of equal size, a hash's part picked by its mix,
  // so that the parts can be filled at once; a probe wraps round within its
  // part.
  std::vector<uint64_t> slots;
  uint64_t slot_mask = 0;  // of a slot within its part
  uint64_t part_mask = 0;  // of the part
  unsigned part_shift = 0;

  size_t part_of(uint64_t mixed) const { return (mixed >> kPartBits) & part_mask; }
  uint64_t first_slot(uint64_t mixed) const {
    return part_of(mixed) << part_shift | (mixed & slot_mask);
  }
  uint64_t next_slot(uint64_t at) const { return (at & ~slot_mask) | ((at + 1) & slot_mask); }
  std::vector<Bucket> buckets;
  uint64_t bucket_mask = 0;
  std::vector<uint32_t> lengths;
  std::vector<uint64_t> filter;  // two bits per prefix hash
  uint64_t filter_mask = 0;
  // The hashes of the literals, and of the first kLongPrefix characters of
  // those as long: most stretches of a text that no literal has are told so
  // here, in tables some 20 times smaller than the slots.
  BitFilter whole{0}, long_prefixes{0};
  BitSketch openings, shapes;
  // The first kPrefix folded characters of the literals whose are ASCII: a
  // start at which the text's are ASCII and not among them is passed over
  // for those lengths without a hash.
  BitSketch ascii_prefixes;
  std::vector<uint64_t> powers;  // kBase^n for n up to the longest literal
  // Bit k: some literal's prefix hash covers k characters (1 to kPrefix).
  unsigned prefix_lengths = 0;
  // Bit c: some literal is the one folded ASCII character c. Bit (c << 7 | d):
  // some literal's first two folded characters are the ASCII c and d. A
  // start at which the text's first two folded characters are ASCII and
  // neither holds is passed over without a hash: in most texts, most are.
  std::array<uint64_t, 2> ascii_singles{};
  std::array<uint64_t, 128 * 128 / 64> ascii_pairs{};

  void add_opening(std::string_view literal) {
    size_t i = 0;
    const char32_t first = fold(utf8::next(literal, i));
    if (i == literal.size()) {
      if (first < 0x80) ascii_singles[first >> 6] |= uint64_t{1} << (first & 63);
      return;
    }
    const char32_t second = fold(utf8::next(literal, i));
    if (first >= 0x80 || second >= 0x80) return;
    const size_t bit = first << 7 | second;
    ascii_pairs[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  // Whether no literal can begin with `first`, then `second` (or nothing:
  // kNoCharacter, past any code point), telling so only where both are ASCII.
  static constexpr char32_t kNoCharacter = 0x110000;
  bool passes_over(char32_t first, char32_t second) const {
    if (first >= 0x80 || (second >= 0x80 && second != kNoCharacter)) return false;
    if ((ascii_singles[first >> 6] >> (first & 63) & 1) != 0) return false;
    if (second == kNoCharacter) return true;
    const size_t bit = first << 7 | second;
    return (ascii_pairs[bit >> 6] >> (bit & 63) & 1) == 0;
  }

  bool may_begin(uint64_t prefix) const {
    const uint64_t m = mix(prefix);
    const uint64_t a = m & filter_mask, b = (m >> 32) & filter_mask;
    return ((filter[a >> 6] >> (a & 63)) & 1) != 0 && ((filter[b >> 6] >> (b & 63)) & 1) != 0;
  }
  const Bucket* bucket(uint64_t prefix) const {
    for (uint64_t at = mix(prefix) & bucket_mask;; at = (at + 1) & bucket_mask) {
      const Bucket& b = buckets[at];
      if (b.count == 0) return nullptr;
      if (b.key == prefix) return &b;
    }
  }
};

LiteralSet::LiteralSet(std::vector<std::string_view> literals)
    : tables_(std::make_unique<Tables>()) {
  tables_->literals = std::move(literals);
  build();
}

LiteralSet::LiteralSet(std::vector<std::string> literals) : tables_(std::make_unique<Tables>()) {
  tables_->owned = std::move(literals);
  tables_->literals.assign(tables_->owned.begin(), tables_->owned.end());
  build();
}

LiteralSet::LiteralSet(std::initializer_list<std::string> literals)
    : LiteralSet(std::vector<std::string>(literals)) {}

void LiteralSet::build() {
  Tables& t = *tables_;
  const std::span<const std::string_view> literals = t.literals;
  if (literals.size() >= std::numeric_limits<uint32_t>::max())
    throw InternalFailure("too many literals for one set");
  std::vector<Folded> folded(literals.size());
  const size_t parts = literals.size() >= kParallelFold ? 8 : 1;
  t.slot_mask = table_size(literals.size()) / parts - 1;
  t.part_mask = parts - 1;
  t.part_shift = static_cast<unsigned>(std::countr_zero(t.slot_mask + 1));
  t.slots.assign(table_size(literals.size()), 0);
  t.whole = t.long_prefixes = BitFilter(literals.size());
  t.openings = t.shapes = t.ascii_prefixes = BitSketch(literals.size());
  // Each part of the literals, folded, lists its literals by their part of
  // the slots, in list order.
  std::vector<std::vector<std::vector<uint32_t>>> by_part(
      parts, std::vector<std::vector<uint32_t>>(parts));
  run_in_parallel(parts, [&](size_t part) {
    const size_t end = literals.size() * (part + 1) / parts;
    for (size_t i = literals.size() * part / parts; i < end; ++i) {
      Sketched sketched;
      folded[i] = fold_literal(literals[i], sketched);
      // Literals with equal folded characters, of which one is kept, add
      // the same.
      if (sketched.opening) t.openings.add(*sketched.opening);
      t.shapes.add(sketched.shape);
      if (sketched.ascii_prefix) t.ascii_prefixes.add(*sketched.ascii_prefix);
      if (folded[i].chars != 0)
        by_part[part][t.part_of(mix(folded[i].hash))].push_back(static_cast<uint32_t>(i));
    }
  });

  // The first of several literals with equal folded characters is kept:
  // equal ones have one hash, so one part of the slots, which takes its
  // literals in list order.
  std::vector<uint8_t> kept_literal(literals.size(), 0);
  run_in_parallel(parts, [&](size_t slots_part) {
    for (size_t part = 0; part < parts; ++part) {
      for (const uint32_t i : by_part[part][slots_part]) {
        const Folded& f = folded[i];
        const uint64_t tag = f.hash >> 32 << 32;
        const uint64_t mixed = mix(f.hash);
        uint64_t at = t.first_slot(mixed);
        bool seen = false;
        for (; t.slots[at] != 0 && !seen; at = t.next_slot(at)) {
          if ((t.slots[at] & ~uint64_t{0xffffffff}) != tag) continue;
          seen = folded_equal(literals[(t.slots[at] & 0xffffffff) - 1], literals[i]);
        }
        if (seen) continue;
        t.slots[at] = tag | (i + 1);
        kept_literal[i] = 1;
        t.whole.add(mixed);
        if (f.chars >= kLongPrefix) t.long_prefixes.add(mix(f.long_prefix));
      }
      std::vector<uint32_t>().swap(by_part[part][slots_part]);
    }
  });

  // What the rest needs of the folded literals kept: their distinct pairs
  // of prefix hash and length, far fewer than the literals, each piece's
  // found without repeats as the pieces are done.
  struct Prefix {
    uint64_t prefix;
    uint32_t chars;
    bool operator==(const Prefix&) const = default;
  };
  auto by_prefix = [](const Prefix& a, const Prefix& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.chars < b.chars;
  };
  constexpr size_t kPiece = size_t{1} << 16;
  const size_t pieces = (literals.size() + kPiece - 1) / kPiece;
  std::vector<std::vector<Prefix>> piece_prefixes(pieces);
  std::vector<uint32_t> piece_longest(pieces, 0), piece_lengths(pieces, 0);
  run_in_pieces(parts, pieces, [&](size_t, size_t p) {
    std::vector<Prefix> found;
    for (size_t i = p * kPiece; i < std::min(literals.size(), (p + 1) * kPiece); ++i) {
      if (!kept_literal[i]) continue;
      const Folded& f = folded[i];
      found.push_back({f.prefix, f.chars});
      piece_lengths[p] |= 1u << std::min<size_t>(f.chars, kPrefix);
      piece_longest[p] = std::max(piece_longest[p], f.chars);
    }
    std::sort(found.begin(), found.end(), by_prefix);
    found.erase(std::unique(found.begin(), found.end()), found.end());
    piece_prefixes[p].assign(found.begin(), found.end());
  });
  std::vector<Folded>().swap(folded);
  t.openings.shrink();
  t.shapes.shrink();
  t.ascii_prefixes.shrink();
  uint32_t longest = 0;
  for (size_t p = 0; p < pieces; ++p) {
    t.prefix_lengths |= piece_lengths[p];
    longest = std::max(longest, piece_longest[p]);
  }
  std::vector<Prefix> prefixes = join_parts(std::move(piece_prefixes));
  sort_in_parts(prefixes, kParallelFold, by_prefix);
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());

  for (size_t i = 0; i < literals.size(); ++i) {
    if (!kept_literal[i]) continue;
    ++literals_;
    t.add_opening(literals[i]);
  }
  std::vector<uint8_t>().swap(kept_literal);

  size_t keys = 0;
  for (size_t i = 0; i < prefixes.size(); ++i)
    keys += i == 0 || prefixes[i].prefix != prefixes[i - 1].prefix;
  t.bucket_mask = table_size(keys) - 1;
  t.buckets.assign(t.bucket_mask + 1, Tables::Bucket{0, 0, 0});
  t.filter_mask = std::max<uint64_t>(64, table_size(keys) * 16) - 1;
  t.filter.assign((t.filter_mask + 1) / 64, 0);
  t.lengths.reserve(prefixes.size());
  for (size_t i = 0; i < prefixes.size();) {
    const uint64_t key = prefixes[i].prefix;
    const auto begin = static_cast<uint32_t>(t.lengths.size());
    for (; i < prefixes.size() && prefixes[i].prefix == key; ++i)
      t.lengths.push_back(prefixes[i].chars);
    uint64_t at = mix(key) & t.bucket_mask;
    while (t.buckets[at].count != 0) at = (at + 1) & t.bucket_mask;
    t.buckets[at] = {key, begin, static_cast<uint32_t>(t.lengths.size() - begin)};
    const uint64_t m = mix(key);
    for (uint64_t bit : {m & t.filter_mask, (m >> 32) & t.filter_mask})
      t.filter[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  t.powers.resize(size_t{longest} + 1);
  t.powers[0] = 1;
  for (size_t n = 1; n <= longest; ++n) t.powers[n] = mod_mul(t.powers[n - 1], kBase);
}

LiteralSet::LiteralSet(LiteralSet&&) noexcept = default;
LiteralSet& LiteralSet::operator=(LiteralSet&&) noexcept = default;
LiteralSet::~LiteralSet() = default;

namespace {

// The folded characters of a text from a start, decoded as far as a search
// needs them, with their byte offsets, and the prefix hashes of a stretch of
// them, computed when a hash is asked for: from the start it is asked at
// when that lies past the stretch, so characters passed over unhashed cost
// no hashing. Characters before the search's position are dropped now and
// then, so a long text costs a window of memory, not its length.
class Window {
 public:
  void reset(std::string_view text, size_t from) {
    text_ = text;
    byte_ = from;
    base_ = count_ = 0;
    chars_.clear();
    offsets_.assign(1, from);
    hashed_from_ = 0;
    hashes_.assign(1, 0);
  }
  // Decodes until `n` characters are known or the text ends; the number
  // known, which may be more.
  size_t ensure(size_t n) {
    if (count_ < n) decode(n);
    return count_;
  }
  // Characters are counted from the search's first.
  char32_t at(size_t i) const { return chars_[i - base_]; }
  size_t offset(size_t i) const { return offsets_[i - base_]; }
  // Of characters start .. start + length, all decoded; `start` never less
  // than at the call before, since the last reset().
  uint64_t hash(size_t start, size_t length, const std::vector<uint64_t>& powers) {
    if (start >= hashed_from_ + hashes_.size()) {
      hashed_from_ = start;
      hashes_.assign(1, 0);
    }
    while (hashed_from_ + hashes_.size() <= start + length)
      hashes_.push_back(extend(hashes_.back(), at(hashed_from_ + hashes_.size() - 1)));
    const uint64_t whole = hashes_[start + length - hashed_from_];
    const uint64_t before = mod_mul(hashes_[start - hashed_from_], powers[length]);
    return whole >= before ? whole - before : whole + kModulus - before;
  }
  void drop_before(size_t i) {
    if (i - base_ >= kKept) drop(i);
  }

 private:
  static constexpr size_t kKept = 4096;
  // Some characters at a time, past those asked for: most starts then ask
  // for none.
  static constexpr size_t kAhead = 64;

  void decode(size_t n) {
    n = std::max(n, count_ + kAhead);
    while (count_ < n && byte_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[byte_]);
      char32_t c;
      if (byte < 0x80) {
        c = ascii_lower(char32_t{byte});
        ++byte_;
      } else {
        c = fold(utf8::next(text_, byte_));
      }
      chars_.push_back(c);
      offsets_.push_back(byte_);
      ++count_;
    }
  }
  void drop(size_t i) {
    const auto n = static_cast<std::ptrdiff_t>(i - base_);
    chars_.erase(chars_.begin(), chars_.begin() + n);
    offsets_.erase(offsets_.begin(), offsets_.begin() + n);
    base_ = hashed_from_ = i;
    hashes_.assign(1, 0);
  }

  std::string_view text_;
  size_t byte_ = 0;   // where decoding goes on
  size_t base_ = 0;   // the first character still held
  size_t count_ = 0;  // characters decoded
  std::vector<char32_t> chars_;
  std::vector<size_t> offsets_;   // of each character held, and past the last
  size_t hashed_from_ = 0;        // the first character hashed
  std::vector<uint64_t> hashes_;  // of the characters from there to each
};

// Each thread keeps one window's buffers; a search taken while another runs
// on the thread gets buffers of its own.
thread_local Window spare_window;

// No alphanumeric character directly before `start` or at `end`.
bool stands_alone(std::string_view text, size_t start, size_t end) {
  if (start > 0) {
    size_t before = start - 1;
    while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) --before;
    if (unicode::is_alphanumeric(utf8::next(text, before))) return false;
  }
  return end >= text.size() || !unicode::is_alphanumeric(utf8::next(text, end));
}

}  // namespace

template <class Take>
void LiteralSet::search(std::string_view text, size_t from, Take take) const {
  if (empty() || from >= text.size()) return;
  const Tables& t = *tables_;
  Window w = std::exchange(spare_window, Window{});
  w.reset(text, from);
  // Does the literal's folded text equal characters start .. start + length?
  auto equal_at = [&](std::string_view literal, size_t start, size_t length) {
    size_t i = 0, n = 0;
    while (i < literal.size() && n < length)
      if (fold(utf8::next(literal, i)) != w.at(start + n++)) return false;
    return i == literal.size() && n == length;
  };
  for (size_t start = 0; w.ensure(start + 1) > start;) {
    const char32_t second =
        w.ensure(start + 2) > start + 1 ? w.at(start + 1) : Tables::kNoCharacter;
    if (t.passes_over(w.at(start), second)) {
      w.drop_before(++start);
      continue;
    }
    uint32_t best_index = std::numeric_limits<uint32_t>::max();
    size_t best_length = 0;
    // May some literal of kOpening, kLongPrefix characters or more begin
    // as the text does here?
    std::optional<bool> opens, long_begins;
    for (size_t k = 1; k <= kPrefix; ++k) {
      if ((t.prefix_lengths & (1u << k)) == 0) continue;
      if (w.ensure(start + k) < start + k) break;
      if (k == kPrefix) {
        const char32_t a = w.at(start), b = w.at(start + 1), c = w.at(start + 2),
                       d = w.at(start + 3);
        if ((a | b | c | d) < 0x80 && !t.ascii_prefixes.holds(packed(a, b, c, d))) continue;
      }
      const uint64_t prefix = w.hash(start, k, t.powers);
      if (!t.may_begin(prefix)) continue;
      const Tables::Bucket* bucket = t.bucket(prefix);
      if (bucket == nullptr) continue;
      // Lengths ascend: past the text's end, or past kLongPrefix where no
      // literal begins as the text does, none of the rest can match.
      for (uint32_t b = bucket->begin; b < bucket->begin + bucket->count; ++b) {
        const size_t length = t.lengths[b];
        if (w.ensure(start + length) < start + length) break;
        if (length >= kOpening) {
          if (!opens)
            opens = t.openings.holds(static_cast<uint32_t>(w.hash(start, kOpening, t.powers)));
          if (!*opens) break;
        }
        const char32_t before_last = length > 1 ? w.at(start + length - 2) : 0;
        if (!t.shapes.holds(end_shape(length, w.at(start), before_last, w.at(start + length - 1))))
          continue;
        const uint64_t hash = w.hash(start, length, t.powers);
        const uint64_t mixed = mix(hash);
        // Where the literal is, the three looks below miss the cache each:
        // the last two are asked for before the first is answered.
        t.whole.prefetch(mixed);
        __builtin_prefetch(&t.slots[t.first_slot(mixed)]);
        if (length >= kLongPrefix) {
          if (!long_begins)
            long_begins = t.long_prefixes.may_hold(mix(w.hash(start, kLongPrefix, t.powers)));
          if (!*long_begins) break;
        }
        if (!t.whole.may_hold(mixed)) continue;
        const uint64_t tag = hash >> 32 << 32;
        for (uint64_t at = t.first_slot(mixed); t.slots[at] != 0; at = t.next_slot(at)) {
          if ((t.slots[at] & ~uint64_t{0xffffffff}) != tag) continue;
          const auto i = static_cast<uint32_t>((t.slots[at] & 0xffffffff) - 1);
          if (i < best_index && equal_at(t.literals[i], start, length)) {
            best_index = i;
            best_length = length;
          }
        }
      }
    }
    if (best_length == 0) {
      ++start;
    } else {
      if (!take(Hit{w.offset(start), w.offset(start + best_length), best_index})) break;
      start += best_length;
    }
    w.drop_before(start);
  }
  spare_window = std::move(w);
}

std::optional<LiteralSet::Hit> LiteralSet::find(std::string_view text, size_t from) const {
  std::optional<Hit> first;
  search(text, from, [&](const Hit& hit) {
    first = hit;
    return false;
  });
  return first;
}

void LiteralSet::find_all(std::string_view text, std::vector<Hit>& hits) const {
  search(text, 0, [&](const Hit& hit) {
    hits.push_back(hit);
    return true;
  });
}

void LiteralSet::find_words(std::string_view text, std::vector<Hit>& hits) const {
  search(text, 0, [&](const Hit& hit) {
    if (stands_alone(text, hit.start, hit.end)) hits.push_back(hit);
    return true;
  });
}

}  // namespace kivo
