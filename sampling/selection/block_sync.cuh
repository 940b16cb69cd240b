// Cross-block and in-block building blocks of the selection kernels (256-thread blocks).
#pragma once

#include "frame/platform.h"
#include "sampling/selection/selection_key.cuh"

namespace quandrel {

constexpr int kSelThreads = 256;

// Last-block protocol: every block publishes with global atomics, then draws a ticket; only the
// block that draws (blocks - 1) returns true, after a fence, and may read the accumulated words
// with volatile loads. Every thread fences before the barrier so that all of the block's global
// writes (not only thread 0's) are visible to the last block. Called by all threads of the block.
__device__ __forceinline__ bool last_block_arrives(sel_word* ticket, unsigned int* sh_ticket,
                                                   int blocks) {
  __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) {
    __threadfence();
    *sh_ticket = static_cast<unsigned int>(atomicAdd(ticket, 1ull));
  }
  __syncthreads();
  if (*sh_ticket != static_cast<unsigned int>(blocks - 1)) return false;
  __threadfence();
  return true;
}

// Sorts sk[0 .. len) descending in place with a bitonic network; len is a power of two (or 1).
// Starts and ends with a barrier, so callers may fill sk right before and read it right after.
__device__ __forceinline__ void bitonic_sort_desc(sel_word* sk, int len) {
  for (int size = 2; size <= len; size <<= 1) {
    for (int stride = size >> 1; stride > 0; stride >>= 1) {
      __syncthreads();
      for (int i = threadIdx.x; i < len; i += kSelThreads) {
        const int j = i ^ stride;
        if (j > i && j < len) {
          const sel_word a = sk[i];
          const sel_word b = sk[j];
          if ((i & size) == 0 ? a < b : a > b) {
            sk[i] = b;
            sk[j] = a;
          }
        }
      }
    }
  }
  __syncthreads();
}

// Loads len keys from src (volatile: written by other blocks of this launch), zero padding up to
// the power of two, and sorts them descending. Returns the padded length.
__device__ __forceinline__ int load_and_sort(sel_word* sk, const sel_word* src, int count) {
  int padded = 1;
  while (padded < count) padded <<= 1;
  const volatile sel_word* vsrc = src;
  for (int i = threadIdx.x; i < padded; i += kSelThreads) sk[i] = i < count ? vsrc[i] : 0ull;
  bitonic_sort_desc(sk, padded);
  return padded;
}

// Warp-wide 64-bit maximum by shuffle-down (halves moved as 32-bit values); lane 0 holds the
// result.
__device__ __forceinline__ sel_word warp_max_u64(sel_word v) {
  for (int offset = 16; offset > 0; offset >>= 1) {
    const unsigned int lo = __shfl_down_sync(0xffffffffu, static_cast<unsigned int>(v), offset);
    const unsigned int hi =
        __shfl_down_sync(0xffffffffu, static_cast<unsigned int>(v >> 32), offset);
    const sel_word other = (static_cast<sel_word>(hi) << 32) | lo;
    v = other > v ? other : v;
  }
  return v;
}

}  // namespace quandrel
