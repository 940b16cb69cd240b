// Top-a: keep the entries whose probability w / T is at least top_a times the top entry's
// probability 1 / T, that is w >= top_a / T.
#pragma once

#include "sampling/samplers/tail_scan.cuh"

namespace quandrel {

__device__ __forceinline__ ThresholdRule topa_rule(float total, float top_a) {
  return ThresholdRule{top_a / total, false};
}

}  // namespace quandrel
