// The row rules of the batched (_b) kernels: a launch of rows * bpr blocks gives each row of a
// group bpr blocks, and row r works on logits x + r * n, its own workspace slice ws + r * stride
// and its own penalty bitmap words. A row whose `active` entry is 0 has its token already: its
// blocks return at once.
#pragma once

#include "frame/platform.h"
#include "sampling/selection/radix_select.cuh"

namespace quandrel {

__device__ __forceinline__ long long batch_row_index(int bpr) {
  return static_cast<long long>(blockIdx.x / static_cast<unsigned int>(bpr));
}

__device__ __forceinline__ SelRow batch_row(const float* x, sel_word* ws, long long stride, int n,
                                            float scale, int bpr, const PenCtxB& pen) {
  const long long row = batch_row_index(bpr);
  return SelRow{x + row * n, ws + row * stride,
                n,           static_cast<int>(blockIdx.x % static_cast<unsigned int>(bpr)),
                bpr,         row_penalty(pen, row),
                scale};
}

}  // namespace quandrel
