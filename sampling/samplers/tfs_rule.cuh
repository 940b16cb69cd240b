// Tail-free: cut the window where the curve of sorted weights flattens, at the first second
// difference below (1 - z) times the largest one. Judged within the window alone, in float32.
#pragma once

#include <cmath>

#include "frame/platform.h"
#include "sampling/samplers/tail_scan.cuh"

namespace quandrel {

// |(w_(i+1) + w_(i+1)) - w_i - w_(i+2)|, in this order.
__device__ __forceinline__ float tfs_second_difference(const float* weights, int i) {
  return fabsf(((weights[i + 1] + weights[i + 1]) - weights[i]) - weights[i + 2]);
}

// The kept count c = max(cut, 1) (w when the curve never flattens); the window decides it only
// when c < w or the window is the whole row.
__device__ __forceinline__ int tfs_kept_count(const float* weights, int w, float z) {
  float largest = 0.0f;
  for (int i = 0; i + 2 < w; ++i) {
    const float d = tfs_second_difference(weights, i);
    if (d > largest) largest = d;
  }
  int cut = w;
  if (largest > 0.0f) {
    const float threshold = (1.0f - z) * largest;
    for (int i = 0; i + 2 < w; ++i) {
      if (tfs_second_difference(weights, i) < threshold) {
        cut = i + 2;
        break;
      }
    }
  }
  return cut > 1 ? cut : 1;
}

// The cut and the draw from position 0 (no checkpoints); a window whose curve never flattens
// before its end is not covered unless it is the whole row, and carries the sum of all its weights.
__device__ __forceinline__ PrefixDraw tfs_window_draw(const float* weights, int w, int n, float z,
                                                      unsigned long long seed) {
  const int count = tfs_kept_count(weights, w, z);
  const int kept = count < w ? count : w;
  float mass = 0.0f;
  for (int j = 0; j < kept; ++j) mass += weights[j];
  if (count >= w && w < n) return PrefixDraw{false, -1, mass, 0};
  return PrefixDraw{true, draw_from_prefix(weights, w, kept, mass, seed, nullptr, 0), mass, kept};
}

}  // namespace quandrel
