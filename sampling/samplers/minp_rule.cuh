// Min-p: keep the entries whose weight relative to the top entry is at least min_p.
#pragma once

#include "sampling/samplers/tail_scan.cuh"

namespace quandrel {

__device__ __forceinline__ ThresholdRule minp_rule(float min_p) {
  return ThresholdRule{min_p, false};
}

}  // namespace quandrel
