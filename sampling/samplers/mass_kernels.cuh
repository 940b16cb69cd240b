// Row-wide masses relative to the row maximum m: the maximum's order code, the total
// T = sum exp(s_i - m), and for the moment strategies S = sum exp(d) d, sum d and sum d^2 with
// d = s_i - m. Blocks of exactly 256 threads; per-thread sums in grid-stride order, warps by
// shuffle-down, the eight warp sums in warp order, then one device atomic per block into words the
// caller cleared. An entry of zero weight adds nothing to T or S, and a masked entry
// (d = -infinity) nothing to the moments, which count the unmasked entries instead: masked entries
// never turn S or the moments into NaN and are no part of the row's statistics. The bodies take
// the row and its block place, so a batched twin runs the same code per row.
#pragma once

#include "frame/platform.h"
#include "frame/reduce.h"
#include "sampling/selection/selection_key.cuh"
#include "sampling/selection/selection_records.h"

namespace quandrel {

constexpr int kMassThreads = 256;
constexpr int kMassWarps = kMassThreads / 32;
// log2(e) rounded to float32: the fast exponential is 2^((v - m) * kLog2e).
constexpr float kLog2e = 1.4426950f;

__device__ __forceinline__ float fast_weight(float delta) {
  return ptx::ex2_approx(delta * kLog2e);
}

// The float32 whose order code (selection key high half) is `code`.
__device__ __forceinline__ float value_of_order_code(sel_word code) {
  const unsigned int c = static_cast<unsigned int>(code);
  return __uint_as_float((c & 0x80000000u) ? (c & 0x7fffffffu) : ~c);
}

// One row of a mass kernel and this thread's grid-stride walk over it.
struct MassRow {
  const float* x;
  int n;
  float scale;
  RowPenalty pen;
  long long first;
  long long step;
};

__device__ __forceinline__ unsigned int warp_max_u32(unsigned int v) {
  for (int offset = 16; offset > 0; offset >>= 1) {
    const unsigned int other = __shfl_down_sync(0xffffffffu, v, offset);
    v = other > v ? other : v;
  }
  return v;
}

__device__ __forceinline__ void expmax_body(const MassRow& row, sel_word* max_code,
                                            unsigned int (&warp_best)[kMassWarps]) {
  unsigned int best = 0;
  for (long long i = row.first; i < row.n; i += row.step) {
    const unsigned int c = order_code(scaled_value(row.x, static_cast<int>(i), row.scale, row.pen));
    best = c > best ? c : best;
  }
  best = warp_max_u32(best);
  if ((threadIdx.x & 31) == 0) warp_best[threadIdx.x >> 5] = best;
  __syncthreads();
  if (threadIdx.x == 0) {
    unsigned int m = warp_best[0];
    for (int k = 1; k < kMassWarps; ++k) m = warp_best[k] > m ? warp_best[k] : m;
    atomicMax(max_code, static_cast<sel_word>(m));
  }
}

// Thread 0's block total of one per-thread sum: warp sums into slots, the slots in warp order.
__device__ __forceinline__ float block_total(float v, float (&slots)[kMassWarps]) {
  v = warp_sum(v);
  if ((threadIdx.x & 31) == 0) slots[threadIdx.x >> 5] = v;
  __syncthreads();
  float total = 0.0f;
  if (threadIdx.x == 0) {
    for (int k = 0; k < kMassWarps; ++k) total += slots[k];
  }
  return total;
}

__device__ __forceinline__ float row_maximum(const sel_word* max_code) {
  return value_of_order_code(*reinterpret_cast<const volatile sel_word*>(max_code));
}

__device__ __forceinline__ void exptotal_body(const MassRow& row, const sel_word* max_code,
                                              float* total, float (&warp_sum_slots)[kMassWarps]) {
  const float m = row_maximum(max_code);
  float sum = 0.0f;
  for (long long i = row.first; i < row.n; i += row.step) {
    sum += fast_weight(scaled_value(row.x, static_cast<int>(i), row.scale, row.pen) - m);
  }
  const float block = block_total(sum, warp_sum_slots);
  if (threadIdx.x == 0) atomicAdd(total, block);
}

struct MassStatsShared {
  float warp_total[kMassWarps];
  float warp_s[kMassWarps];
  float warp_s1[kMassWarps];
  float warp_s2[kMassWarps];
  float warp_live[kMassWarps];
};

// Count: the integer type of the unmasked count (a half control word for one row, a 64-bit array
// entry in a batch).
template <class Count>
struct MassStatsWords {
  float* total;
  float* sum_wd;
  double* sum_d;
  double* sum_d2;
  Count* live;  // entries with d > -infinity (NaN included)
};

template <class Count>
__device__ __forceinline__ void mass_stats_body(const MassRow& row, const sel_word* max_code,
                                                const MassStatsWords<Count>& out,
                                                MassStatsShared& sh) {
  const float m = row_maximum(max_code);
  float total = 0.0f;
  float s = 0.0f;
  float s1 = 0.0f;
  float s2 = 0.0f;
  float live = 0.0f;  // exact: a block walks fewer than 2^24 entries
  for (long long i = row.first; i < row.n; i += row.step) {
    const float d = scaled_value(row.x, static_cast<int>(i), row.scale, row.pen) - m;
    const float e = fast_weight(d);
    if (e != 0.0f) {
      total += e;
      s = fmaf(e, d, s);
    }
    if (d != -__int_as_float(0x7f800000)) {
      s1 += d;
      s2 = fmaf(d, d, s2);
      live += 1.0f;
    }
  }
  total = block_total(total, sh.warp_total);
  s = block_total(s, sh.warp_s);
  s1 = block_total(s1, sh.warp_s1);
  s2 = block_total(s2, sh.warp_s2);
  live = block_total(live, sh.warp_live);
  if (threadIdx.x == 0) {
    atomicAdd(out.total, total);
    atomicAdd(out.sum_wd, s);
    atomicAdd(out.sum_d, static_cast<double>(s1));
    atomicAdd(out.sum_d2, static_cast<double>(s2));
    atomicAdd(out.live, static_cast<Count>(live));
  }
}

}  // namespace quandrel
