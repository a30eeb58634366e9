// A set of 32-bit hashes kept as one bit each, in a table as small as the
// hashes allow: a look-up that says no is certain, one that says yes may
// be wrong (about one time in 16 where the table could shrink, more where
// over a million distinct hashes fill its 2 MB). Meant to stay in a
// processor's cache and turn most look-ups away before a larger table is
// read. Filled (from several threads at once if need be), then shrunk
// once, then only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo {

class BitSketch {
 public:
  // For up to `hashes` hashes: some 16 bits each, 2 MB at most, until shrunk.
  explicit BitSketch(size_t hashes = 0);
  // May be called from several threads at once.
  void add(uint32_t hash);
  // Halves the table while no more than one bit in 16 would be set.
  void shrink();
  bool holds(uint32_t hash) const {
    const uint64_t bit = spread(hash) & mask_;
    return (words_[bit >> 6] >> (bit & 63) & 1) != 0;
  }
  size_t bytes() const { return words_.size() * sizeof(uint64_t); }

 private:
  static uint64_t spread(uint32_t hash) { return hash * 0x9E3779B97F4A7C15ull >> 32; }
  std::vector<uint64_t> words_;
  uint64_t mask_;  // of a bit's place
};

// What a stretch of text shows at its ends: its length in characters, its
// first character and its last two (the one before the last 0 for one
// character). A text's words mostly end otherwise than a set's values, so
// a sketch of these turns most places away.
uint32_t end_shape(size_t length, char32_t first, char32_t before_last, char32_t last);

}  // namespace kivo
