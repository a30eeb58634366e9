#include "store/text_table.hpp"

#include <algorithm>

namespace kivo::store {

char* TextArena::reserve(size_t size) {
  if (size > free_bytes_) {
    const size_t block = std::max(size, next_block_);
    blocks_.push_back(platform::allocate_large(block));
    free_ = static_cast<char*>(blocks_.back().get());
    free_bytes_ = block;
    bytes_ += block;
    next_block_ = std::min(next_block_ * 2, largest_block_);
  }
  char* at = free_;
  free_ += size;
  free_bytes_ -= size;
  return at;
}

}  // namespace kivo::store
