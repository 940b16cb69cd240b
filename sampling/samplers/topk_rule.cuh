// Top-k: the window is the k' = min(k, n) best entries and all of them are kept; the only way the
// prefix ends early is a running sum that reaches +infinity.
#pragma once

#include "frame/platform.h"
#include "sampling/samplers/tail_scan.cuh"

namespace quandrel {

struct TopkRule {
  static constexpr bool top_mass_when_empty = false;
  __device__ __forceinline__ bool keeps(float) const { return true; }
  __device__ __forceinline__ bool closes(float sum) const {
    return sum == __int_as_float(0x7f800000);
  }
};

// The draw over the k' sorted weights.
__device__ __forceinline__ PrefixDraw topk_window_draw(const float* weights, int k,
                                                       unsigned long long seed, float* cps) {
  return prefix_draw(weights, k, k, TopkRule{}, seed, cps);
}

}  // namespace quandrel
