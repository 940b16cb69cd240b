// Eta: keep the entries whose probability w / T is at least eta * min(1, e^-H), H the row's entropy
// H = ln T - S / T.
#pragma once

#include <cmath>

#include "sampling/samplers/tail_scan.cuh"

namespace quandrel {

// total: T; sum_wd: S = sum of exp(d) * d over the row.
__device__ __forceinline__ ThresholdRule eta_rule(float total, float sum_wd, float eta) {
  const float entropy = logf(total) - sum_wd / total;
  const float e = expf(-entropy);
  return ThresholdRule{total * (fminf(1.0f, e) * eta), false};
}

__device__ __forceinline__ PrefixDraw eta_window_draw(const float* weights, int w, int n,
                                                      float total, float sum_wd, float eta,
                                                      unsigned long long seed, float* cps) {
  return prefix_draw(weights, w, n, eta_rule(total, sum_wd, eta), seed, cps);
}

}  // namespace quandrel
