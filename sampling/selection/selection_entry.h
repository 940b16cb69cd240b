// Host entry points of argmax, top-k and top-p on device addresses: asynchronous on the caller's
// stream, shared by the staged functions (stream 0) and the raw launchers.
#pragma once

#include <cstdint>

#include "frame/platform.h"

namespace quandrel {

// out[0] = index of the largest x (lowest index among equal keys); n <= 0 launches nothing.
void launch_argmax(const float* x, int n, std::int32_t* out, cudaStream_t stream);
// out[r] = argmax of row r of x[rows][n]; rows <= 0 or n <= 0 launches nothing.
void launch_argmax_batched(const float* x, int rows, int n, std::int64_t* out, cudaStream_t stream);

// The k largest values in descending order with their indices (k <= n); nothing when n or k <= 0.
void launch_topk_select(const float* x, float* vals, std::int64_t* idxs, int n, int k,
                        cudaStream_t stream);
// The whole row sorted descending into vals/idxs and the nucleus length for p into count; for
// n <= 0 count (when given) receives 0.
void launch_topp_select(const float* x, float* vals, std::int64_t* idxs, int n, float p,
                        std::int32_t* count, cudaStream_t stream);

}  // namespace quandrel
