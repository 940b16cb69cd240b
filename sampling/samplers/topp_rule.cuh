// Top-p (nucleus): the shortest prefix whose running sum reaches P = T * p; the crossing entry is
// kept, and a NaN running sum never reaches P.
#pragma once

#include "frame/platform.h"

namespace quandrel {

struct NucleusRule {
  float target;
  static constexpr bool top_mass_when_empty = false;
  __device__ __forceinline__ bool keeps(float) const { return true; }
  __device__ __forceinline__ bool closes(float sum) const { return sum >= target; }
};

// total: the row's mass T relative to its maximum.
__device__ __forceinline__ NucleusRule nucleus_rule(float total, float p) {
  return NucleusRule{total * p};
}

}  // namespace quandrel
