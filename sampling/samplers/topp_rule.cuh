// Top-p (nucleus): the shortest prefix whose running sum reaches P = T * p; the crossing entry is
// kept, and a NaN running sum never reaches P.
#pragma once

#include "frame/platform.h"
#include "sampling/samplers/tail_scan.cuh"

namespace quandrel {

struct NucleusRule {
  float target;
  static constexpr bool top_mass_when_empty = false;
  __device__ __forceinline__ bool keeps(float) const { return true; }
  __device__ __forceinline__ bool closes(float sum) const { return sum >= target; }
};

// total: the row's mass T relative to its maximum.
__device__ __forceinline__ NucleusRule nucleus_rule(float total, float p) {
  return NucleusRule{total * p};
}

// The draw over a window of w of the row's n sorted weights; K is the nucleus length.
__device__ __forceinline__ PrefixDraw nucleus_window_draw(const float* weights, int w, int n,
                                                          float total, float p,
                                                          unsigned long long seed, float* cps) {
  return prefix_draw(weights, w, n, nucleus_rule(total, p), seed, cps);
}

}  // namespace quandrel
