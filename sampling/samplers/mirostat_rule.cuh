// Mirostat: keep the entries whose surprise -log2(w / T) is at most mu, that is w >= T * 2^-mu;
// after the draw mu moves by eta times the error between the drawn surprise and the target tau.
#pragma once

#include <cmath>

#include "sampling/samplers/tail_scan.cuh"

namespace quandrel {

__device__ __forceinline__ ThresholdRule mirostat_rule(float total, float mu) {
  return ThresholdRule{total * ptx::ex2_approx(-mu), true};
}

__device__ __forceinline__ PrefixDraw mirostat_window_draw(const float* weights, int w, int n,
                                                           float total, float mu,
                                                           unsigned long long seed, float* cps) {
  return prefix_draw(weights, w, n, mirostat_rule(total, mu), seed, cps);
}

// drawn_weight: the window weight of the drawn position (log2 of 0 is -infinity).
__device__ __forceinline__ float mirostat_updated_mu(float mu, float tau, float eta, float total,
                                                     float drawn_weight) {
  return mu - eta * ((log2f(total) - log2f(drawn_weight)) - tau);
}

}  // namespace quandrel
