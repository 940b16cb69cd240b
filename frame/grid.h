// One-dimensional grids of the kernels that give every item its own thread. Counts are 64-bit; a
// grid's x-extent holds at most 2^31 - 1 blocks, so a count beyond what such a grid covers is
// refused up front instead of being narrowed to a grid that would cover only part of it.
#pragma once

#include <stdexcept>
#include <string>

namespace quandrel {

constexpr long long kMaxGridBlocks = 2147483647LL;

// Largest count of items that blocks of `threads` threads cover, one item per thread.
constexpr long long max_grid_items(int threads) { return kMaxGridBlocks * threads; }

// Raises std::invalid_argument "too many <items> for one launch: <count> (at most <limit>)" when
// one thread per item would need more blocks than a grid holds.
inline void check_grid_items(long long count, int threads, const char* items) {
  if (count <= max_grid_items(threads)) return;
  throw std::invalid_argument(std::string("too many ") + items + " for one launch: " +
                              std::to_string(count) + " (at most " +
                              std::to_string(max_grid_items(threads)) + ")");
}

// Blocks of `threads` threads for `count` items (count >= 0), computed without overflow.
inline unsigned int grid_blocks(long long count, int threads, const char* items) {
  check_grid_items(count, threads, items);
  return static_cast<unsigned int>(count / threads + (count % threads != 0 ? 1 : 0));
}

}  // namespace quandrel
