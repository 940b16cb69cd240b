// Top-a: keep the entries whose probability w / T is at least top_a times the top entry's
// probability 1 / T, that is w >= top_a / T.
#pragma once

#include "sampling/samplers/tail_scan.cuh"

namespace quandrel {

__device__ __forceinline__ ThresholdRule topa_rule(float total, float top_a) {
  return ThresholdRule{top_a / total, false};
}

__device__ __forceinline__ PrefixDraw topa_window_draw(const float* weights, int w, int n,
                                                       float total, float top_a,
                                                       unsigned long long seed, float* cps) {
  return prefix_draw(weights, w, n, topa_rule(total, top_a), seed, cps);
}

}  // namespace quandrel
