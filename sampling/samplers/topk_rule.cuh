// Top-k: the window is the k' = min(k, n) best entries and all of them are kept; the only way the
// prefix ends early is a running sum that reaches +infinity.
#pragma once

#include "frame/platform.h"

namespace quandrel {

struct TopkRule {
  static constexpr bool top_mass_when_empty = false;
  __device__ __forceinline__ bool keeps(float) const { return true; }
  __device__ __forceinline__ bool closes(float sum) const {
    return sum == __int_as_float(0x7f800000);
  }
};

}  // namespace quandrel
