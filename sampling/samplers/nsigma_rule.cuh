// N-sigma: keep the entries whose scaled value is at least the row's mean minus nsigma population
// standard deviations, judged on the weights: w >= exp(mean - nsigma * sd) with mean and sd taken
// over d_i = s_i - max of the unmasked entries (a -infinity logit is no part of the statistics).
#pragma once

#include <cmath>

#include "sampling/samplers/tail_scan.cuh"

namespace quandrel {

// sum_d, sum_d2: the float64 sums of d and d^2 over the row's `live` unmasked entries.
__device__ __forceinline__ ThresholdRule nsigma_rule(double sum_d, double sum_d2,
                                                     unsigned long long live, float nsigma) {
  const double count = static_cast<double>(live);
  const double mean = sum_d / count;
  const double spread = sum_d2 / count - mean * mean;
  const double var = spread > 0.0 ? spread : 0.0;
  const float mean32 = static_cast<float>(mean);
  const float sd32 = static_cast<float>(sqrt(var));
  return ThresholdRule{expf(mean32 - sd32 * nsigma), false};
}

__device__ __forceinline__ PrefixDraw nsigma_window_draw(const float* weights, int w, int n,
                                                         double sum_d, double sum_d2,
                                                         unsigned long long live, float nsigma,
                                                         unsigned long long seed, float* cps) {
  return prefix_draw(weights, w, n, nsigma_rule(sum_d, sum_d2, live, nsigma), seed, cps);
}

}  // namespace quandrel
