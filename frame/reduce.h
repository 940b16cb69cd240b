// Warp and block sums of the row-wise kernels (RMSNorm, LayerNorm). Both have a fixed summation
// order, so two launches with the same block size give bit-identical totals.
#pragma once

#include "frame/platform.h"

namespace quandrel {

// Tree sum over the 32 lanes of the calling warp: v += v shuffled down by 16, 8, 4, 2, 1 lanes.
// Lane 0 returns the warp's total; the other lanes return partial sums that callers must not use.
// All 32 lanes of the warp must call it (full mask); no shared memory, no block barrier.
__device__ __forceinline__ float warp_sum(float v) {
  for (int delta = 16; delta > 0; delta >>= 1) v += __shfl_down_sync(0xffffffffu, v, delta);
  return v;
}

// Two-level sum over a block of BLOCK threads (a multiple of 32, at most 1024), returned to every
// thread. `shared` is the caller's static shared array of BLOCK/32 floats: lane 0 of warp w writes
// its warp total to shared[w]; after a block barrier warp 0 sums shared[0 .. BLOCK/32) and its lane 0
// writes the block total to shared[0]; after a second barrier every thread reads shared[0].
// Every thread of the block must call it, also threads that own no element (pass 0.0f). It ends
// with a read of shared[0] and no barrier after it: a caller that sums again through the same array
// must put a __syncthreads() between the two calls.
template <int BLOCK>
__device__ __forceinline__ float block_sum(float v, float (&shared)[BLOCK / 32]) {
  static_assert(BLOCK % 32 == 0 && BLOCK >= 32 && BLOCK <= 1024, "BLOCK must be 32..1024, step 32");
  constexpr int warps = BLOCK / 32;
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int warp = static_cast<int>(threadIdx.x) >> 5;
  v = warp_sum(v);
  if (lane == 0) shared[warp] = v;
  __syncthreads();
  if (warp == 0) {
    float partial = lane < warps ? shared[lane] : 0.0f;
    partial = warp_sum(partial);
    if (lane == 0) shared[0] = partial;
  }
  __syncthreads();
  return shared[0];
}

}  // namespace quandrel
