// XTC (exclude top choices): with probability `probability` the top_n best entries are skipped and
// the draw runs over the rest of the row. A skip never passes the last entry of positive weight,
// so masked (-infinity) entries are never all that is left.
#pragma once

#include "frame/platform.h"
#include "sampling/samplers/tail_scan.cuh"
#include "sampling/selection/uniform_draw.h"

namespace quandrel {

// The trigger draws from the seed XOR "XTC\0" read as a big-endian 32-bit number.
constexpr unsigned long long kXtcTag = 0x58544300ull;

// Positions skipped at the top of the sorted window of w weights.
__device__ __forceinline__ int xtc_skip(const float* weights, int w, int top_n, float probability,
                                        unsigned long long seed) {
  if (!(splitmix_uniform(seed ^ kXtcTag) < probability)) return 0;
  int skip = top_n < w - 1 ? top_n : w - 1;
  while (skip > 0 && !(weights[skip] > 0.0f)) --skip;
  return skip;
}

// The first position from skip whose running sum reaches M * u, M the sum of w_skip .. w_(w-1);
// w - 1 when none does.
__device__ __forceinline__ int xtc_draw(const float* weights, int w, int skip,
                                        unsigned long long seed) {
  float mass = 0.0f;
  for (int j = skip; j < w; ++j) mass += weights[j];
  const float target = mass * splitmix_uniform(seed);
  float acc = 0.0f;
  for (int j = skip; j < w; ++j) {
    acc += weights[j];
    if (acc >= target) return j;
  }
  return w - 1;
}

// The whole sorted row is the window: always covered.
__device__ __forceinline__ PrefixDraw xtc_window_draw(const float* weights, int w, int top_n,
                                                      float probability, unsigned long long seed) {
  const int skip = xtc_skip(weights, w, top_n, probability, seed);
  return PrefixDraw{true, xtc_draw(weights, w, skip, seed), 0.0f, w - skip};
}

}  // namespace quandrel
