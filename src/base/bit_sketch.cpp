#include "base/bit_sketch.hpp"

#include <atomic>
#include <bit>

namespace kivo {

namespace {
constexpr size_t kMostBits = size_t{1} << 24;
constexpr size_t kSparse = 16;  // bits per hash
}  // namespace

BitSketch::BitSketch(size_t hashes) {
  size_t bits = 64;
  while (bits < kMostBits && bits < hashes * kSparse) bits *= 2;
  words_.assign(bits / 64, 0);
  mask_ = bits - 1;
}

// Most hashes added are there already (values share their openings and
// shapes): a look first leaves the word's cache line shared between the
// threads that add, where a write would take it from them each time.
void BitSketch::add(uint32_t hash) {
  const uint64_t bit = spread(hash) & mask_;
  std::atomic_ref word(words_[bit >> 6]);
  const uint64_t one = uint64_t{1} << (bit & 63);
  if ((word.load(std::memory_order_relaxed) & one) == 0)
    word.fetch_or(one, std::memory_order_relaxed);
}

// A hash's bit lies at spread & mask: in a table of half the size, bit i
// takes in bits i and i + half.
void BitSketch::shrink() {
  while (words_.size() > 1) {
    const size_t half = words_.size() / 2;
    size_t set = 0;
    for (size_t w = 0; w < half; ++w) set += std::popcount(words_[w] | words_[w + half]);
    if (set * kSparse > half * 64) break;
    for (size_t w = 0; w < half; ++w) words_[w] |= words_[w + half];
    words_.resize(half);
    mask_ = half * 64 - 1;
  }
  words_.shrink_to_fit();
}

uint32_t end_shape(size_t length, char32_t first, char32_t before_last, char32_t last) {
  const uint64_t chars = uint64_t{first} << 42 | uint64_t{before_last} << 21 | last;
  return static_cast<uint32_t>((chars * 0x9E3779B97F4A7C15ull ^ length) * 0xD6E8FEB86659FD93ull >>
                               32);
}

}  // namespace kivo
