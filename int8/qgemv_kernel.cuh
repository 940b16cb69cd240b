// Matrix-vector form of the int8 product (m = 1, decode steps): one warp per output column, a
// four-way int8 dot product over aligned 4-byte words, bytes for the tail and for misaligned rows.
// Included only by qgemm.cu.
#pragma once

#include <cstdint>

#include "frame/platform.h"

namespace quandrel {
namespace {

constexpr int kQgemvThreads = 256;
constexpr int kQgemvColumnsPerBlock = kQgemvThreads / 32;

__device__ __forceinline__ bool aligned_to(const void* p, std::uintptr_t bytes) {
  return reinterpret_cast<std::uintptr_t>(p) % bytes == 0;
}

// int32 products and sums wrap modulo 2^32, as the hardware's do; unsigned arithmetic keeps the
// wrap defined in C++.
__device__ __forceinline__ std::uint32_t warp_sum_wrapping(std::uint32_t v) {
  for (int offset = 16; offset > 0; offset >>= 1) v += __shfl_down_sync(0xffffffffu, v, offset);
  return v;
}

template <bool PER_CHANNEL>
__global__ void __launch_bounds__(kQgemvThreads)
    qgemv_kernel(const std::int8_t* __restrict__ a, const std::int8_t* __restrict__ b,
                 const float* __restrict__ scales, float* __restrict__ y, int n, int k, float alpha) {
  const std::int64_t j = (static_cast<std::int64_t>(blockIdx.x) * kQgemvThreads + threadIdx.x) / 32;
  if (j >= n) return;
  const int lane = threadIdx.x % 32;
  const std::int8_t* row = b + j * k;
  std::uint32_t sum = 0;
  int k4 = 0;
  if (k > 3 && aligned_to(a, 4) && aligned_to(row, 4)) {
    k4 = k & ~3;
    for (int p = 4 * lane; p < k4; p += 128) {
      const int bw = *reinterpret_cast<const int*>(row + p);
      const int aw = *reinterpret_cast<const int*>(a + p);
      sum = static_cast<std::uint32_t>(__dp4a(bw, aw, static_cast<int>(sum)));
    }
  }
  for (int p = k4 + lane; p < k; p += 32) {
    sum += static_cast<std::uint32_t>(std::int32_t{a[p]} * std::int32_t{row[p]});
  }
  sum = warp_sum_wrapping(sum);
  if (lane == 0) {
    const float acc = static_cast<float>(static_cast<std::int32_t>(sum));
    y[j] = PER_CHANNEL ? (scales[j] * alpha) * acc : acc * alpha;
  }
}

}  // namespace
}  // namespace quandrel
