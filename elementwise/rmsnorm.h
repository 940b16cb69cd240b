// RMSNorm over the rows of a row-major matrix, optionally of x + residual (the sum is never stored):
// one block per row, a block size tuned once per (element type, shape).
#pragma once

#include <vector>

#include "frame/platform.h"

namespace quandrel {

// rows < 1 or cols < 1 launches nothing. `residual` may be null; `weight` is cols float32 values for
// both element types.
void launch_rmsnorm(const float* x, const float* weight, const float* residual, float* out, int rows,
                    int cols, float eps, cudaStream_t stream);
void launch_rmsnorm_bf16(const __nv_bfloat16* x, const float* weight,
                         const __nv_bfloat16* residual, __nv_bfloat16* out, int rows, int cols,
                         float eps, cudaStream_t stream);

// One launch of the instance for `block` (128, 512, 1024; anything else 256), then the launch check.
void dispatch_rmsnorm(const float* x, const float* residual, const float* weight, float* out,
                      int rows, int cols, float eps, int block, cudaStream_t stream);
void dispatch_rmsnorm_bf16(const __nv_bfloat16* x, const __nv_bfloat16* residual,
                           const float* weight, __nv_bfloat16* out, int rows, int cols, float eps,
                           int block, cudaStream_t stream);

// Host float32 reference; `residual` may be null. Throws std::invalid_argument on bad sizes.
std::vector<float> rmsnorm_reference(const std::vector<float>& x, const std::vector<float>& weight,
                                     int rows, int cols, float eps,
                                     const std::vector<float>* residual);

}  // namespace quandrel
