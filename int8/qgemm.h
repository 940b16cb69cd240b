// Int8 matrix multiplication Y = alpha * (A . B^T) with int32 accumulation (wrapping modulo 2^32) and
// a float32 result: A is m x k, B is n x k (row j is the weight row of output column j), both
// row-major int8; Y is m x n float32. The scale is sa * sb per tensor or sa * sb[j] per column.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/platform.h"

namespace quandrel {

// The largest accepted m * n * k.
constexpr std::int64_t kQgemmMaxWork = std::int64_t{1} << 38;

// True when the product m * n * k of any signs is greater than kQgemmMaxWork; never overflows.
bool qgemm_work_exceeds_limit(std::int64_t m, std::int64_t n, std::int64_t k);

// "m, n, k must be >= 0", then "qgemm operands too large" (std::invalid_argument).
void check_qgemm_dims(int m, int n, int k);

// CPU references.
std::vector<float> qgemm_reference(const std::vector<std::int8_t>& a, const std::vector<std::int8_t>& b,
                                   int m, int n, int k, float sa, float sb);
std::vector<float> qgemm_perchannel_reference(const std::vector<std::int8_t>& a,
                                              const std::vector<std::int8_t>& b,
                                              const std::vector<float>& sb, int m, int n, int k, float sa);

// Launchers: they enqueue on `stream` and return, except that the first call of a shape with m >= 2
// outside stream capture times the tile variants on the caller's buffers and waits for them.
void launch_qgemm(const std::int8_t* a, const std::int8_t* b, float* y, int m, int n, int k, float sa,
                  float sb, cudaStream_t stream);
void launch_qgemm_perchannel(const std::int8_t* a, const std::int8_t* b, const float* sb, float* y, int m,
                             int n, int k, float sa, cudaStream_t stream);

}  // namespace quandrel
