// The fast exponential of the kernels that trade a few ulp for speed (prefill attention): the hardware
// approximate base-2 exponential of x * log2(e), with log2(e) rounded to float32 (0x3FB8AA3B) and the
// product rounded before the exponential. Denormal results are kept (no flush to zero); fast_exp(-inf)
// is +0, which the online softmax relies on for its first rescale.
#pragma once

#include "frame/platform.h"

namespace quandrel {

constexpr float kFastExpLog2e = 1.44269502f;

__device__ __forceinline__ float fast_exp(float x) { return ptx::ex2_approx(x * kFastExpLog2e); }

}  // namespace quandrel
