// Min-p: keep the entries whose weight relative to the top entry is at least min_p.
#pragma once

#include "sampling/samplers/tail_scan.cuh"

namespace quandrel {

__device__ __forceinline__ ThresholdRule minp_rule(float min_p) {
  return ThresholdRule{min_p, false};
}

__device__ __forceinline__ PrefixDraw minp_window_draw(const float* weights, int w, int n,
                                                       float min_p, unsigned long long seed,
                                                       float* cps) {
  return prefix_draw(weights, w, n, minp_rule(min_p), seed, cps);
}

}  // namespace quandrel
