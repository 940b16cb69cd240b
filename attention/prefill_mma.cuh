// The tensor-core prefill kernel for bfloat16 and float16: one block of 4 warps per (sequence, query
// head, block of 64 query rows), each warp owning 16 rows, key and value tiles of 32 rows.
//
// Each warp keeps its queries as m16n8k16 A fragments in registers for the whole kernel and its
// 16 x D output as float accumulator fragments. Per key tile it computes the 16 x 32 scores with
// the tensor cores, runs the online softmax step on them with two lanes per row (16 keys each), rounds
// the probabilities to the element type and adds P * V with the tensor cores again. Key, probability
// and value fragments come from shared memory by ldmatrix (the values transposed, since V is stored
// row-major and is the column-major B operand); the key and value tiles arrive there by 16-byte
// asynchronous copies. Key and value rows are padded to D + 8 elements so
// that the eight 16-byte rows of one ldmatrix phase fall in distinct banks; score rows are 33 floats
// for the same reason.
//
// Fragment layout of m16n8k16 (groupID g = lane / 4, t = lane % 4; two 16-bit elements per register,
// the lower column or row in the low half):
//   A (16 x 16, row-major): register r holds row g + 8 * (r & 1), columns 2t + 8 * (r >> 1) and + 1;
//   B (16 x 8, column-major): register r holds rows 2t + 8 * r and + 1 of column g;
//   C (16 x 8, float): element i is row g + 8 * (i >> 1), column 2t + (i & 1).
#pragma once

#include <cstdint>

#include "attention/attention_layout.h"
#include "frame/fast_exp.h"
#include "frame/platform.h"
#include "frame/vector_io.h"

namespace quandrel {
namespace prefill_detail {

// 1/sqrt(D) rounded to float.
template <int D>
constexpr float kMmaScoreScale =
    D == 32 ? static_cast<float>(0.17677669529663688) : D == 64 ? 0.125f : static_cast<float>(0.08838834764831845);

template <bool IsBf16>
struct mma_element;

template <>
struct mma_element<true> {
  __device__ __forceinline__ static unsigned short bits(float f) { return __bfloat16_as_ushort(__float2bfloat16_rn(f)); }
  // Two values rounded to the element type, the first in the low half (the lower address).
  __device__ __forceinline__ static unsigned pair(float lo, float hi) {
    return bits(lo) | unsigned(bits(hi)) << 16;
  }
  __device__ __forceinline__ static void mma(float d[4], const unsigned a[4], const unsigned b[2], const float c[4]) {
    ptx::mma_m16n8k16_bf16(d, a, b, c);
  }
};

template <>
struct mma_element<false> {
  __device__ __forceinline__ static unsigned short bits(float f) { return __half_as_ushort(__float2half_rn(f)); }
  __device__ __forceinline__ static unsigned pair(float lo, float hi) {
    return bits(lo) | unsigned(bits(hi)) << 16;
  }
  __device__ __forceinline__ static void mma(float d[4], const unsigned a[4], const unsigned b[2], const float c[4]) {
    ptx::mma_m16n8k16_f16(d, a, b, c);
  }
};

// Two consecutive 16-bit elements of global memory at an even element offset, as one register.
__device__ __forceinline__ unsigned load_pair(const unsigned short* p) {
  return __ldg(reinterpret_cast<const unsigned*>(p));
}

// Key and value rows t .. t + BKV - 1 into the padded tiles in asynchronous copies of Bytes each, rows
// at or beyond seq as zeros; the caller waits for the copies before its barrier. Bytes is 16, or 4
// when k or v is not 16-byte aligned (the alignment the query pairs need anyway): that rare path stays
// a rolled loop, so that it keeps no addresses in registers across the tile loop. A padded row is a
// multiple of 16 bytes, so every copy's shared address is aligned to its size.
template <int Bytes, int D, int BKV, int THREADS>
__device__ __forceinline__ void copy_kv_tile(unsigned short* k_tile, unsigned short* v_tile,
                                             const unsigned short* k_head, const unsigned short* v_head,
                                             int t, int seq) {
  constexpr int kElems = Bytes / 2;
  constexpr int kPerRow = D / kElems;
  constexpr int R = D + 8;
  static_assert(BKV * kPerRow % THREADS == 0, "every thread makes the same number of copies");
#pragma unroll(Bytes == 16 ? BKV * kPerRow / THREADS : 1)
  for (int n = 0; n < BKV * kPerRow / THREADS; ++n) {
    const int i = static_cast<int>(threadIdx.x) + n * THREADS;
    const int row = i / kPerRow;
    const int col = kElems * (i % kPerRow);
    unsigned short* ks = k_tile + row * R + col;
    unsigned short* vs = v_tile + row * R + col;
    if (t + row < seq) {
      const std::int64_t at = static_cast<std::int64_t>(t + row) * D + col;
      if constexpr (Bytes == 16) {
        ptx::cp_async_cg16(ks, k_head + at);
        ptx::cp_async_cg16(vs, v_head + at);
      } else {
        ptx::cp_async_ca<Bytes>(ks, k_head + at);
        ptx::cp_async_ca<Bytes>(vs, v_head + at);
      }
    } else if constexpr (Bytes == 16) {
      *reinterpret_cast<uint4*>(ks) = make_uint4(0u, 0u, 0u, 0u);
      *reinterpret_cast<uint4*>(vs) = make_uint4(0u, 0u, 0u, 0u);
    } else {
      *reinterpret_cast<unsigned*>(ks) = 0u;
      *reinterpret_cast<unsigned*>(vs) = 0u;
    }
  }
}

// Per-warp areas of the tensor-core kernel's shared memory after the key and value tiles.
constexpr int kScoreStride = 33;
struct mma_warp_areas {
  float* scores;         // 16 rows of kScoreStride floats
  unsigned short* probs;  // 16 rows of 32 elements
  float* row_max;         // 16
  float* row_sum;         // 16
  float* row_alpha;       // 16
};

}  // namespace prefill_detail

template <int D, int BKV, bool IsBf16, class T>
__global__ void __launch_bounds__(128)
    attn_prefill_wmma_kernel(const T* __restrict__ q, const T* __restrict__ k, const T* __restrict__ v,
                             T* __restrict__ out, int hq, int hkv, int seq, int causal) {
  static_assert(BKV == 32, "key tiles of 32 rows: two 16-key slices of P * V, four 8-key score groups");
  using namespace prefill_detail;
  using elem = mma_element<IsBf16>;
  constexpr int R = D + 8;       // padded tile row, elements
  constexpr int kSlices = D / 16;  // k-slices of Q * K^T
  constexpr int kGroups = D / 8;   // 8-column groups of the output
  constexpr float kScale = kMmaScoreScale<D>;
  static_assert(D == 32 || D == 64 || D == 128, "the tensor-core kernel serves D = 32, 64, 128");

  QD_DYNAMIC_SHARED(unsigned short, wsm, 16);
  unsigned short* k_tile = wsm;
  unsigned short* v_tile = k_tile + BKV * R;
  float* scores_all = reinterpret_cast<float*>(v_tile + BKV * R);
  unsigned short* probs_all = reinterpret_cast<unsigned short*>(scores_all + 4 * 16 * kScoreStride);
  float* state_all = reinterpret_cast<float*>(probs_all + 4 * 16 * BKV);

  const int tid = static_cast<int>(threadIdx.x);
  const int warp = tid >> 5;
  const int lane = tid & 31;
  const int g = lane >> 2;
  const int t4 = lane & 3;
  const mma_warp_areas area{scores_all + warp * 16 * kScoreStride, probs_all + warp * 16 * BKV,
                            state_all + warp * 48, state_all + warp * 48 + 16, state_all + warp * 48 + 32};

  const int nblk = seq / 64 + (seq % 64 != 0);
  const int qb = static_cast<int>(blockIdx.x) % nblk;
  const int head = static_cast<int>(blockIdx.x) / nblk;  // b * hq + h
  const int h = head % hq;
  const int b = head / hq;
  const int kvh = h / (hq / hkv);
  const int q0 = 64 * qb;
  const int warp_row0 = q0 + 16 * warp;

  const unsigned short* q_head = reinterpret_cast<const unsigned short*>(q) + head_row_offset(b, hq, h, seq, 0, D);
  const unsigned short* k_head = reinterpret_cast<const unsigned short*>(k) + head_row_offset(b, hkv, kvh, seq, 0, D);
  const unsigned short* v_head = reinterpret_cast<const unsigned short*>(v) + head_row_offset(b, hkv, kvh, seq, 0, D);

  // Query fragments of the warp's 16 rows, rows at or beyond seq as zeros.
  unsigned qa[kSlices][4];
#pragma unroll
  for (int s = 0; s < kSlices; ++s) {
#pragma unroll
    for (int r = 0; r < 4; ++r) {
      const int row = warp_row0 + g + 8 * (r & 1);
      const int col = 16 * s + 2 * t4 + 8 * (r >> 1);
      qa[s][r] = row < seq ? load_pair(q_head + static_cast<std::int64_t>(row) * D + col) : 0u;
    }
  }
  if (lane < 16) {
    area.row_max[lane] = -INFINITY;
    area.row_sum[lane] = 0.0f;
  }
  float o[kGroups][4];
#pragma unroll
  for (int n = 0; n < kGroups; ++n) o[n][0] = o[n][1] = o[n][2] = o[n][3] = 0.0f;
  __syncthreads();

  const bool wide_tiles = all_aligned<16>(k, v);
  const int kv_end = causal && seq - q0 > 64 ? q0 + 64 : seq;
  for (int t = 0; t < kv_end; t += BKV) {
    if (wide_tiles)
      copy_kv_tile<16, D, BKV, 128>(k_tile, v_tile, k_head, v_head, t, seq);
    else
      copy_kv_tile<4, D, BKV, 128>(k_tile, v_tile, k_head, v_head, t, seq);
    ptx::cp_async_wait_all();
    __syncthreads();

    // Scores S = Q K^T * scale: four groups of 8 keys, D / 16 slices each; one ldmatrix gives the
    // key fragments of two slices (lane 8i + j: key 8c + j, dims 8i of the slice pair).
#pragma unroll
    for (int c = 0; c < BKV / 8; ++c) {
      float sacc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      const unsigned short* key_rows = k_tile + (8 * c + (lane & 7)) * R + 8 * (lane >> 3);
#pragma unroll
      for (int s = 0; s < kSlices; s += 2) {
        unsigned kb[4];
        ptx::ldmatrix_x4(kb, key_rows + 16 * s);
        elem::mma(sacc, qa[s], kb, sacc);
        elem::mma(sacc, qa[s + 1], kb + 2, sacc);
      }
      const int col = 8 * c + 2 * t4;
      area.scores[g * kScoreStride + col] = sacc[0] * kScale;
      area.scores[g * kScoreStride + col + 1] = sacc[1] * kScale;
      area.scores[(g + 8) * kScoreStride + col] = sacc[2] * kScale;
      area.scores[(g + 8) * kScoreStride + col + 1] = sacc[3] * kScale;
    }
    __syncwarp();

    // Online softmax step: two lanes per row, 16 keys each.
    {
      const int srow = lane >> 1;
      const int half = lane & 1;
      const int qrow = warp_row0 + srow;
      float* s_row = area.scores + srow * kScoreStride + 16 * half;
      float tile_max = -INFINITY;
#pragma unroll
      for (int j = 0; j < 16; ++j) {
        const int key = t + 16 * half + j;
        if (key >= seq || (causal && key > qrow)) s_row[j] = -INFINITY;
        tile_max = fmaxf(tile_max, s_row[j]);
      }
      tile_max = fmaxf(tile_max, __shfl_xor_sync(0xFFFFFFFFu, tile_max, 1));
      float m_old = half == 0 ? area.row_max[srow] : 0.0f;
      m_old = __shfl_sync(0xFFFFFFFFu, m_old, lane & ~1);
      const float m_new = fmaxf(m_old, tile_max);
      float sum = 0.0f;
#pragma unroll
      for (int j = 0; j < 16; ++j) {
        const float s = s_row[j];
        const float p = s == -INFINITY ? 0.0f : fast_exp(s - m_new);
        s_row[j] = p;
        sum += p;
      }
      sum += __shfl_xor_sync(0xFFFFFFFFu, sum, 1);
      if (half == 0) {
        const float alpha = fast_exp(m_old - m_new);
        area.row_max[srow] = m_new;
        area.row_sum[srow] = alpha * area.row_sum[srow] + sum;
        area.row_alpha[srow] = alpha;
      }
      __syncwarp();
      unsigned short* p_row = area.probs + srow * BKV + 16 * half;
#pragma unroll
      for (int j = 0; j < 16; ++j) p_row[j] = elem::bits(s_row[j]);
    }
    __syncwarp();

    // O = O * alpha + P V: two 16-key slices, D / 8 column groups.
    const float alpha_lo = area.row_alpha[g];
    const float alpha_hi = area.row_alpha[g + 8];
#pragma unroll
    for (int n = 0; n < kGroups; ++n) {
      o[n][0] *= alpha_lo;
      o[n][1] *= alpha_lo;
      o[n][2] *= alpha_hi;
      o[n][3] *= alpha_hi;
    }
    // P fragments by ldmatrix (lane 8i + j: probability row j + 8 (i & 1), keys 8 (i >> 1) of the
    // slice); value fragments of two column groups by a transposing ldmatrix (lane 8i + j: key
    // j + 8 (i & 1) of the slice, columns 8 (i >> 1) of the group pair).
    const int frag_row = (lane & 7) + 8 * ((lane >> 3) & 1);
    const int frag_col = 8 * (lane >> 4);
#pragma unroll
    for (int ks = 0; ks < BKV / 16; ++ks) {
      unsigned pa[4];
      ptx::ldmatrix_x4(pa, area.probs + frag_row * BKV + 16 * ks + frag_col);
      const unsigned short* v_rows = v_tile + (16 * ks + frag_row) * R + frag_col;
#pragma unroll
      for (int n = 0; n < kGroups; n += 2) {
        unsigned vb[4];
        ptx::ldmatrix_x4_trans(vb, v_rows + 8 * n);
        elem::mma(o[n], pa, vb, o[n]);
        elem::mma(o[n + 1], pa, vb + 2, o[n + 1]);
      }
    }
    __syncthreads();  // the next tile overwrites the key and value tiles
  }

  // Output rows below seq: accumulators times the correctly rounded reciprocal of the row sum. A lane
  // holds two adjacent columns of each row and stores them as one 32-bit word, or as two elements
  // when out is only element-aligned (which the kernel has always accepted).
  const float inv_lo = __frcp_rn(area.row_sum[g]);
  const float inv_hi = __frcp_rn(area.row_sum[g + 8]);
  const int row_lo = warp_row0 + g;
  const int row_hi = row_lo + 8;
  unsigned short* out_head = reinterpret_cast<unsigned short*>(out) + head_row_offset(b, hq, h, seq, 0, D);
  const bool wide_out = all_aligned<4>(out);
  auto store_pair = [&](int row, int col, float lo, float hi) {
    unsigned short* dst = out_head + static_cast<std::int64_t>(row) * D + col;
    if (wide_out) {
      *reinterpret_cast<unsigned*>(dst) = elem::pair(lo, hi);
    } else {
      dst[0] = elem::bits(lo);
      dst[1] = elem::bits(hi);
    }
  };
#pragma unroll
  for (int n = 0; n < kGroups; ++n) {
    const int col = 8 * n + 2 * t4;
    if (row_lo < seq) store_pair(row_lo, col, o[n][0] * inv_lo, o[n][1] * inv_lo);
    if (row_hi < seq) store_pair(row_hi, col, o[n][2] * inv_hi, o[n][3] * inv_hi);
  }
}

}  // namespace quandrel
