// Row softmax of a row-major matrix: one block per row. Rows of up to 8192 columns are held in
// registers (one read of the row); longer rows are streamed twice with a running (max, sum) pair.
#pragma once

#include <vector>

#include "frame/platform.h"

namespace quandrel {

// Longest row the register kernel serves (32 values per thread of a 256-thread block).
constexpr int kSoftmaxRegisterMaxCols = 8192;

// rows <= 0 or cols <= 0 launches nothing.
void launch_softmax(const float* in, float* out, int rows, int cols, cudaStream_t stream);
void launch_softmax_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int rows, int cols,
                         cudaStream_t stream);

// One launch: the online kernel for cols > 8192, the register kernel otherwise; `block` 128, 512 or
// 1024 selects that instance, anything else 256. Then the launch check.
void dispatch_softmax(const float* in, float* out, int rows, int cols, int block,
                      cudaStream_t stream);
void dispatch_softmax_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int rows, int cols,
                           int block, cudaStream_t stream);

// Host float32 reference with the library expf; throws std::invalid_argument on bad sizes.
std::vector<float> softmax_reference(const std::vector<float>& x, int rows, int cols);

}  // namespace quandrel
