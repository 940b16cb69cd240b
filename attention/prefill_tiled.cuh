// The tiled prefill kernel: one 256-thread block per (sequence, query head, block of BQ query rows),
// TPR consecutive lanes per query row, float32 throughout.
//
// The query tile is widened into shared memory once; each key and value tile of BK rows is widened
// once per block and read by every row, all rows of a warp reading the same key at the same step (a
// broadcast). A row's TPR lanes own 4-wide chunks u, u + TPR, ... of the head dimension, sum their
// partial dot products with butterfly shuffles and keep an online softmax (running maximum, running
// sum, rescaled accumulators). Under the causal mask the rows of one warp stop at different keys, so
// each shuffle names exactly the lanes of its own row group, never the whole warp.
#pragma once

#include <cstdint>

#include "attention/attention_layout.h"
#include "attention/element_chunks.cuh"
#include "attention/online_softmax.cuh"
#include "frame/fast_exp.h"
#include "frame/platform.h"

namespace quandrel {
namespace prefill_detail {

struct fast_exponential {
  __device__ __forceinline__ float operator()(float x) const { return fast_exp(x); }
};

// Copies `rows` rows of `dim` elements starting at row `first` of a [rows_total, dim] tensor into
// `dst` as float chunks, rows at or beyond `rows_total` as zeros. All threads of the block take part.
template <class T>
__device__ __forceinline__ void widen_rows(float4* dst, const T* src, int first, int rows, int rows_total,
                                           int dim) {
  const int chunks_per_row = dim / 4;
  for (int i = static_cast<int>(threadIdx.x); i < rows * chunks_per_row; i += static_cast<int>(blockDim.x)) {
    const int row = first + i / chunks_per_row;
    const int chunk = i % chunks_per_row;
    if (row < rows_total) {
      const chunk4 x = load_chunk(src + static_cast<std::int64_t>(row) * dim, chunk);
      dst[i] = make_float4(x.v[0], x.v[1], x.v[2], x.v[3]);
    } else {
      dst[i] = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
    }
  }
}

__device__ __forceinline__ float dot4(float4 a, float4 b, float acc) {
  acc = fmaf(a.x, b.x, acc);
  acc = fmaf(a.y, b.y, acc);
  acc = fmaf(a.z, b.z, acc);
  return fmaf(a.w, b.w, acc);
}

__device__ __forceinline__ float4 rescale_add(float4 acc, float alpha, float p, float4 v) {
  return make_float4(acc.x * alpha + p * v.x, acc.y * alpha + p * v.y, acc.z * alpha + p * v.z,
                     acc.w * alpha + p * v.w);
}

}  // namespace prefill_detail

template <int BQ, int BK, int TPR, class T>
__global__ void __launch_bounds__(BQ * TPR)
    attn_prefill_kernel(const T* __restrict__ q, const T* __restrict__ k, const T* __restrict__ v,
                        T* __restrict__ out, int hq, int hkv, int seq, int dim, int nblk, int causal) {
  static_assert(BQ * TPR == 256, "the tiled kernel runs 256 threads");
  static_assert(TPR >= 1 && TPR <= 32 && (TPR & (TPR - 1)) == 0, "a row group is a power-of-two lane range");
  constexpr int kChunksPerThread = 8;  // 32 values: dim <= 32 * TPR
  using namespace prefill_detail;

  QD_DYNAMIC_SHARED(float4, sm, 16);
  const int chunks_per_row = dim / 4;
  float4* q_tile = sm;
  float4* k_tile = q_tile + BQ * chunks_per_row;
  float4* v_tile = k_tile + BK * chunks_per_row;

  const int qb = static_cast<int>(blockIdx.x) % nblk;
  const int head = static_cast<int>(blockIdx.x) / nblk;  // b * hq + h
  const int h = head % hq;
  const int b = head / hq;
  const int kvh = h / (hq / hkv);
  const int q0 = qb * BQ;
  const float scale = __frcp_rn(__fsqrt_rn(static_cast<float>(dim)));

  const T* q_head = q + head_row_offset(b, hq, h, seq, 0, dim);
  const T* k_head = k + head_row_offset(b, hkv, kvh, seq, 0, dim);
  const T* v_head = v + head_row_offset(b, hkv, kvh, seq, 0, dim);

  widen_rows(q_tile, q_head, q0, BQ, seq, dim);
  __syncthreads();

  const int tid = static_cast<int>(threadIdx.x);
  const int r = tid / TPR;
  const int u = tid % TPR;
  const int lane = tid & 31;
  const unsigned row_lanes =
      TPR == 32 ? 0xFFFFFFFFu : ((1u << TPR) - 1u) << (static_cast<unsigned>(lane) & ~static_cast<unsigned>(TPR - 1));

  float4 qr[kChunksPerThread];
  float4 acc[kChunksPerThread];
#pragma unroll
  for (int i = 0; i < kChunksPerThread; ++i) {
    const int c = u + i * TPR;
    qr[i] = c < chunks_per_row ? q_tile[r * chunks_per_row + c] : make_float4(0.0f, 0.0f, 0.0f, 0.0f);
    acc[i] = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  }
  softmax_stats stats = empty_stats();

  const int row = q0 + r;
  const bool row_live = row < seq;
  const int kv_end = causal && seq - q0 > BQ ? q0 + BQ : seq;
  const int key_limit = causal ? row + 1 : seq;

  for (int t = 0; t < kv_end; t += BK) {
    widen_rows(k_tile, k_head, t, BK, seq, dim);
    widen_rows(v_tile, v_head, t, BK, seq, dim);
    __syncthreads();
    if (row_live) {
      const int j_end = min(t + BK, key_limit);
      for (int j = t; j < j_end; ++j) {
        const float4* key = k_tile + (j - t) * chunks_per_row;
        const float4* val = v_tile + (j - t) * chunks_per_row;
        float partial = 0.0f;
#pragma unroll
        for (int i = 0; i < kChunksPerThread; ++i) {
          const int c = u + i * TPR;
          if (c < chunks_per_row) partial = dot4(qr[i], key[c], partial);
        }
#pragma unroll
        for (int offset = TPR / 2; offset > 0; offset >>= 1) partial += __shfl_xor_sync(row_lanes, partial, offset);
        const softmax_step step = add_score(stats, scale * partial, fast_exponential());
#pragma unroll
        for (int i = 0; i < kChunksPerThread; ++i) {
          const int c = u + i * TPR;
          if (c < chunks_per_row) acc[i] = rescale_add(acc[i], step.old_scale, step.new_weight, val[c]);
        }
      }
    }
    __syncthreads();  // the next tile overwrites the shared key and value rows
  }

  if (!row_live) return;
  T* dst = out + head_row_offset(b, hq, h, seq, row, dim);
  const float l = stats.l;
#pragma unroll
  for (int i = 0; i < kChunksPerThread; ++i) {
    const int c = u + i * TPR;
    if (c < chunks_per_row) store_chunk(dst, c, chunk4{{acc[i].x / l, acc[i].y / l, acc[i].z / l, acc[i].w / l}});
  }
}

}  // namespace quandrel
