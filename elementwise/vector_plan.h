// How an elementwise launch splits n elements between one vector kernel and the scalar tail.
#pragma once

#include "frame/grid.h"

namespace quandrel {

constexpr int kElementwiseThreads = 256;

struct vector_plan {
  int width;            // elements per vector access; 1 = scalar kernel only
  long long vectors;    // count of the vector kernel
  long long tail;       // elements left to the scalar kernel, starting at width * vectors
};

// float32: float4 when every pointer is 16-byte aligned and n >= 8.
inline vector_plan plan_f32(bool aligned16, long long n) {
  if (aligned16 && n >= 8) return {4, n / 4, n - 4 * (n / 4)};
  return {1, 0, n};
}

// bfloat16: eight-wide (16 bytes) from n >= 32, four-wide (8 bytes) from n >= 16.
inline vector_plan plan_bf16(bool aligned16, bool aligned8, long long n) {
  if (aligned16 && n >= 32) return {8, n / 8, n - 8 * (n / 8)};
  if (aligned8 && n >= 16) return {4, n / 4, n - 4 * (n / 4)};
  return {1, 0, n};
}

// Every launcher refuses an n beyond one thread per element first, so no count here can exceed
// the grid.
inline void check_element_count(long long n) { check_grid_items(n, kElementwiseThreads, "elements"); }

inline unsigned int blocks_for(long long count) {
  return grid_blocks(count, kElementwiseThreads, "elements");
}

}  // namespace quandrel
