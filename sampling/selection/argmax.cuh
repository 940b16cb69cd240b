// Argmax as one pass over selection keys of the raw values: a block reduces to its largest key, one
// 64-bit atomic maximum publishes it, and the last block (by ticket) writes the index and resets
// the two words, so that no clearing pass is needed between runs.
#pragma once

#include "frame/platform.h"
#include "sampling/selection/block_sync.cuh"
#include "sampling/selection/selection_key.cuh"

namespace quandrel {

// Largest key of x[first], x[first + step], ... below n over the block; the result is valid in
// thread 0 only. Uses warp_best (8 entries) with one barrier.
__device__ __forceinline__ sel_word block_max_key(const float* x, int n, long long first,
                                                  long long step, sel_word* warp_best) {
  sel_word m = 0;
  for (long long i = first; i < n; i += step) {
    const sel_word key = make_key(x[i], static_cast<int>(i));
    m = key > m ? key : m;
  }
  m = warp_max_u64(m);
  if ((threadIdx.x & 31) == 0) warp_best[threadIdx.x >> 5] = m;
  __syncthreads();
  if (threadIdx.x == 0) {
    for (int w = 1; w < kSelThreads / 32; ++w) m = warp_best[w] > m ? warp_best[w] : m;
  }
  return m;
}

// Thread 0 publishes its block maximum; the last of `blocks` arrivals writes the index and leaves
// best and ticket at 0 for the next run.
template <class Index>
__device__ __forceinline__ void publish_argmax(sel_word m, sel_word* best, unsigned int* ticket,
                                               int blocks, Index* out) {
  if (threadIdx.x != 0) return;
  atomicMax(best, m);
  __threadfence();
  const unsigned int previous = atomicAdd(ticket, 1u);
  if (previous != static_cast<unsigned int>(blocks - 1)) return;
  __threadfence();
  const sel_word winner = *static_cast<volatile sel_word*>(best);
  *out = static_cast<Index>(static_cast<unsigned int>(key_index(winner)));
  *best = 0;
  *ticket = 0;
}

}  // namespace quandrel
