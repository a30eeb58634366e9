#include "store/text_table.hpp"

#include <algorithm>
#include <iterator>

namespace kivo::store {

char* TextArena::reserve(size_t size) {
  if (size > free_bytes_) {
    const size_t block = std::max(size, next_block_);
    blocks_.push_back(platform::allocate_large(block));
    free_ = static_cast<char*>(blocks_.back().get());
    free_bytes_ = block;
    bytes_ += block;
    next_block_ = doubling_ ? std::min(next_block_ * 2, largest_block_) : largest_block_;
  }
  char* at = free_;
  free_ += size;
  free_bytes_ -= size;
  return at;
}

void TextArena::absorb(TextArena&& other) {
  // The last block stays last, so that its free room is still the one used.
  std::move(other.blocks_.begin(), other.blocks_.end(),
            std::inserter(blocks_, blocks_.empty() ? blocks_.end() : blocks_.end() - 1));
  bytes_ += other.bytes_;
  other.blocks_.clear();
  other.free_ = nullptr;
  other.free_bytes_ = 0;
  other.bytes_ = 0;
}

}  // namespace kivo::store
