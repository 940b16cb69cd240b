// Kernels of the quantization unit. Every kernel runs 256-thread blocks over a grid-stride loop;
// the absmax kernels fold their block maximum into one float through an integer atomic maximum,
// which orders the bit patterns of non-negative floats like the floats themselves.
// Included only by quantize.cu.
#pragma once

#include <cmath>
#include <cstdint>

#include "frame/platform.h"
#include "int8/quant_rules.h"

namespace quandrel {
namespace {

constexpr int kQuantizeThreads = 256;

// Grid-stride loop over [0, n) for a 256-thread block.
template <class Body>
__device__ __forceinline__ void for_each_element(std::int64_t n, Body body) {
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * kQuantizeThreads;
  for (std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * kQuantizeThreads + threadIdx.x; i < n;
       i += stride) {
    body(i);
  }
}

__device__ __forceinline__ float warp_max(float m) {
  for (int offset = 16; offset > 0; offset >>= 1) m = fmaxf(m, __shfl_down_sync(0xffffffffu, m, offset));
  return m;
}

// Block maximum of the per-thread values `m` (all >= 0); a positive block maximum is folded into
// *out. Uses 8 floats of static shared memory and two barriers; every thread of the block calls it.
__device__ __forceinline__ void fold_block_max(float m, float* out) {
  __shared__ float warp_maxima[kQuantizeThreads / 32];
  const int lane = threadIdx.x % 32;
  const int warp = threadIdx.x / 32;
  m = warp_max(m);
  if (lane == 0) warp_maxima[warp] = m;
  __syncthreads();
  if (warp == 0) {
    float w = lane < kQuantizeThreads / 32 ? warp_maxima[lane] : -INFINITY;
    w = warp_max(w);
    if (lane == 0) warp_maxima[0] = w;
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    const float block_max = warp_maxima[0];
    if (block_max > 0.0f) atomicMax(reinterpret_cast<int*>(out), __float_as_int(block_max));
  }
}

__device__ __forceinline__ float qadd_sum(std::int8_t qa, std::int8_t qb, float sa, float sb) {
  return fmaf(static_cast<float>(qa), sa, static_cast<float>(qb) * sb);
}

__global__ void __launch_bounds__(kQuantizeThreads)
    absmax_kernel(const float* __restrict__ x, float* __restrict__ out, std::int64_t n) {
  float m = 0.0f;
  for_each_element(n, [&](std::int64_t i) { m = fmaxf(m, fabsf(x[i])); });
  fold_block_max(m, out);
}

__global__ void __launch_bounds__(kQuantizeThreads)
    quantize_kernel(const float* __restrict__ x, std::int8_t* __restrict__ q, float inv_scale,
                    float absmax, std::int64_t n) {
  for_each_element(n, [&](std::int64_t i) {
    q[i] = round_to_int8(quantization_operand(x[i], inv_scale, absmax));
  });
}

__global__ void __launch_bounds__(kQuantizeThreads)
    dequantize_kernel(const std::int8_t* __restrict__ q, float* __restrict__ x, float scale,
                      std::int64_t n) {
  for_each_element(n, [&](std::int64_t i) { x[i] = static_cast<float>(q[i]) * scale; });
}

__global__ void __launch_bounds__(kQuantizeThreads)
    qadd_absmax_kernel(const std::int8_t* __restrict__ qa, const std::int8_t* __restrict__ qb, float sa,
                       float sb, float* __restrict__ out, std::int64_t n) {
  float m = 0.0f;
  for_each_element(n, [&](std::int64_t i) { m = fmaxf(m, fabsf(qadd_sum(qa[i], qb[i], sa, sb))); });
  fold_block_max(m, out);
}

__global__ void __launch_bounds__(kQuantizeThreads)
    qadd_kernel(const std::int8_t* __restrict__ qa, const std::int8_t* __restrict__ qb, float sa, float sb,
                float inv_scale, float absmax, std::int8_t* __restrict__ qy, std::int64_t n) {
  for_each_element(n, [&](std::int64_t i) {
    qy[i] = round_to_int8(quantization_operand(qadd_sum(qa[i], qb[i], sa, sb), inv_scale, absmax));
  });
}

}  // namespace
}  // namespace quandrel
