// LayerNorm over the rows of a row-major matrix: one block per row, population variance from a
// second pass over the row, a block size tuned once per (element type, shape).
#pragma once

#include <vector>

#include "frame/platform.h"

namespace quandrel {

// rows < 1 or cols < 1 launches nothing. weight and bias are cols float32 values for both types.
void launch_layernorm(const float* x, const float* weight, const float* bias, float* out, int rows,
                      int cols, float eps, cudaStream_t stream);
void launch_layernorm_bf16(const __nv_bfloat16* x, const float* weight, const float* bias,
                           __nv_bfloat16* out, int rows, int cols, float eps, cudaStream_t stream);

// One launch of the instance for `block` (128, 512, 1024; anything else 256), then the launch check.
void dispatch_layernorm(const float* x, const float* weight, const float* bias, float* out, int rows,
                        int cols, float eps, int block, cudaStream_t stream);
void dispatch_layernorm_bf16(const __nv_bfloat16* x, const float* weight, const float* bias,
                             __nv_bfloat16* out, int rows, int cols, float eps, int block,
                             cudaStream_t stream);

// Host float32 reference; throws std::invalid_argument on bad sizes.
std::vector<float> layernorm_reference(const std::vector<float>& x, const std::vector<float>& weight,
                                       const std::vector<float>& bias, int rows, int cols,
                                       float eps);

}  // namespace quandrel
