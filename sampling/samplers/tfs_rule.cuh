// Tail-free: cut the window where the curve of sorted weights flattens, at the first second
// difference below (1 - z) times the largest one. Judged within the window alone, in float32.
#pragma once

#include <cmath>

#include "frame/platform.h"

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

}  // namespace quandrel
