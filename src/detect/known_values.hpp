// Where identifier values that the dataset already knows stand in a free
// text. Values made of capitalised words are found word by word (case,
// accents and inflected endings tolerated) and grow over initials, a title
// and name particles; every other value is found as a run of characters,
// white space and number separators ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bit_sketch.hpp"
#include "base/error.hpp"
#include "detect/text_scanner.hpp"

namespace kivo::detect {

// A real identifier value and the token that replaces it in text, both
// viewed: the caller keeps their texts for as long as it uses the list.
struct KnownValue {
  std::string_view value;
  std::string_view token;
};

// A stretch [start, end) of the text (byte offsets) where values[index] stands.
struct KnownMatch {
  size_t start = 0;
  size_t end = 0;
  size_t index = 0;
  bool operator==(const KnownMatch&) const = default;
};

struct PreparedValue;
class KnownValueForms;

// The name stretches in text order, then the character matches of each
// value in list order; matches may overlap. No name stretch reaches into an
// e-mail or web address (`addresses`, the text's find_addresses, found here
// when not given). A character match covers the separators the value begins
// and ends with where the text has them. Fails only on text or a value that
// is not UTF-8, or on a pattern engine limit. Without `forms` the values are
// taken apart for this call alone.
Result<std::vector<KnownMatch>> find_known_values(const TextScanner& scanner, std::string_view text,
                                                  const std::vector<KnownValue>& values,
                                                  KnownValueForms* forms = nullptr,
                                                  const std::vector<Range>* addresses = nullptr);

// Known values taken apart (their words, or their characters), each once per
// distinct value and kept for the texts that follow: one per replica build,
// used by one thread at a time. At most about kKept values are kept, and
// none with a digit or "@" (taken apart for one text); what a search finds
// never depends on which. It also keeps the lists a search fills from text
// to text.
class KnownValueForms {
 public:
  static constexpr size_t kKept = 8192;
  KnownValueForms();
  ~KnownValueForms();
  KnownValueForms(KnownValueForms&&) noexcept;
  KnownValueForms& operator=(KnownValueForms&&) noexcept;
  // Valid until the next forget_if_full().
  Result<const PreparedValue*> get(const TextScanner& scanner, std::string_view value);
  // Drops the last text's values with a digit or "@", and every value kept
  // once more than kKept are, before a text's values are taken apart: the
  // values of a large build would otherwise be kept all.
  void forget_if_full();
  size_t size() const;

 private:
  friend Result<std::vector<KnownMatch>> find_known_values(const TextScanner&, std::string_view,
                                                           const std::vector<KnownValue>&,
                                                           KnownValueForms*,
                                                           const std::vector<Range>*);
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// Every value that may be searched for in a build, indexed by what a text
// must hold for find_known_values to find it there: a capitalised word's
// first four folded characters, or the whole of a value read as characters.
// A cell asks for the few values its text can hold instead of trying every
// value its row knows (thousands for a common first name). Filled first,
// then only read (it may be shared between threads). About 9 bytes for each
// capitalised word of a value, or for a value read as characters, and at
// most 4 MB more.
class KnownValueIndex {
 public:
  // Indexes `value` under `id`. A value that cannot be taken apart (a
  // pattern engine limit) is a candidate in every text, so that searching
  // for it fails as it would have.
  void add(const TextScanner& scanner, uint32_t id, std::string_view value);
  // Sorts what add gathered; called once, before the first search.
  void seal();
  // add for each of `ids` with its value(id), then seal, on `workers`
  // threads at once: the same index, whatever their number.
  void add_all_and_seal(const TextScanner& scanner, std::span<const uint32_t> ids,
                        const std::function<std::string_view(uint32_t)>& value, size_t workers);
  // The ids of the values that may stand in `text`, sorted, each once:
  // find_known_values finds no value in `text` that is not among them.
  // Fails only on text that is not UTF-8 or on a pattern engine limit.
  Result<> candidates(const TextScanner& scanner, std::string_view text,
                      std::vector<uint32_t>& out) const;

 private:
  // A hash with the id of a value indexed under it, as gathered.
  using Hashed = std::pair<uint64_t, uint32_t>;
  struct Entries {
    // Of each hash only its low half is kept: its bucket (below) holds the
    // rest of what a look-up compares. Two hashes alike in both name each
    // other's values too, which a search then does not find.
    struct Entry {
      uint32_t low;
      uint32_t id;
    };
    std::vector<Entry> sorted;  // by bucket, then low half, then id
    // One bit per hash's low bits: most places of a text hold no value, and
    // one look at this settles that without searching the entries.
    std::vector<uint64_t> bits;
    // Where the entries whose hash begins with each value of its top
    // `shift`-less bits start (one more at the end): a look-up reads a few
    // neighbouring entries instead of binary-searching them all.
    std::vector<uint32_t> starts;
    int shift = 64;
  };
  // What add gathers.
  struct Gathered {
    std::vector<Hashed> words, compact;
    std::vector<uint32_t> always;
    size_t longest = 0;
  };
  // Of each value read as characters, the hash of its first five characters
  // goes to `openings` and its end_shape to `shapes`.
  static void gather(const TextScanner& scanner, uint32_t id, std::string_view value,
                     Gathered& into, BitSketch& openings, BitSketch& shapes);
  // Sizes the sketches for `values` values before the first is gathered.
  void start_sketches(size_t values);
  // Frees `gathered` as it goes.
  static void seal(std::vector<Hashed>& gathered, Entries& entries);
  static void add_ids(const Entries& entries, uint64_t hash, std::vector<uint32_t>& out);
  static void prefetch(const Entries& entries, uint64_t hash);
  Gathered gathered_;  // until sealed
  Entries words_;      // by the hash of a capital's key
  Entries compact_;    // by the hash of the characters
  // Of the values read as characters, looked at before compact_: a place
  // either turns away is not looked up there.
  BitSketch openings_, shapes_;
  bool sketching_ = false;
  std::vector<uint32_t> always_;
  size_t longest_ = 0;  // the most characters of a value read as characters
};

}  // namespace kivo::detect
