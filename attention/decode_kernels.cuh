// Decode attention kernels: one query row per (sequence, query head) against its key/value rows.
//
// A block is 8 warps. Each warp takes every 8th key and runs an online softmax over it with no
// shared memory in the key loop: lane l owns the 4-element chunks l, l + 32, l + 64, l + 96 of a
// row (dim <= 512), so a dot product is one partial per lane and a shuffle reduction. After the loop
// the eight warp states meet in shared memory once. Short caches run in one pass (one block per
// query head); long ones are split along the cache length, each split block serving all G query
// heads of one kv head so that every key and value row is read once, and a reduce kernel merges the
// splits' unnormalised partials. The paged split kernel differs only in where row j lives.
//
// Every kernel is built for a bound C on the chunks a lane owns (1, 2 or 4: dim up to 128, 256,
// 512), so that at the common head dims a lane keeps registers for the chunks it has, not for dim
// 512; the room goes to more resident blocks and to the next key's rows in flight, since the kernels
// are bound by memory latency.
#pragma once

#include <cstdint>

#include "attention/attention_layout.h"
#include "attention/element_chunks.cuh"
#include "attention/online_softmax.cuh"
#include "frame/platform.h"
#include "frame/reduce.h"

namespace quandrel {

constexpr int kDecodeThreads = 256;
constexpr int kDecodeWarps = kDecodeThreads / 32;

// The bound C on the chunks a lane owns for a head dim: dim / 4 chunks over 32 lanes, rounded up to
// 1, 2 or 4 (dim <= 512). A kernel built for C serves every dim up to 128 * C.
constexpr int lane_chunk_bound(int dim) { return dim <= 128 ? 1 : (dim <= 256 ? 2 : 4); }

// The query chunks (or accumulator chunks) one lane owns.
template <int C>
struct lane_chunks {
  static_assert(C == 1 || C == 2 || C == 4, "a lane owns at most 1, 2 or 4 chunks");
  chunk4 c[C];
};

// Shared state of the eight-warp merge: one (m, l) and one accumulator row of 128 * C floats per warp.
template <int C>
struct warp_states {
  softmax_stats ml[kDecodeWarps];
  alignas(16) float acc[kDecodeWarps][128 * C];
};

__device__ __forceinline__ int lane_id() { return static_cast<int>(threadIdx.x) & 31; }
__device__ __forceinline__ int warp_id() { return static_cast<int>(threadIdx.x) >> 5; }
__device__ __forceinline__ int owned_chunk(int i) { return lane_id() + 32 * i; }

// 1 / sqrt(dim), both steps correctly rounded.
__device__ __forceinline__ float decode_scale(int dim) {
  return 1.0f / sqrtf(static_cast<float>(dim));
}

template <int C, class T>
__device__ __forceinline__ lane_chunks<C> load_lane_chunks(const T* row, int chunks) {
  lane_chunks<C> out;
#pragma unroll
  for (int i = 0; i < C; ++i)
    out.c[i] = owned_chunk(i) < chunks ? load_chunk(row, owned_chunk(i)) : chunk4{{0.f, 0.f, 0.f, 0.f}};
  return out;
}

template <int C>
__device__ __forceinline__ lane_chunks<C> zero_chunks() {
  lane_chunks<C> out;
#pragma unroll
  for (int i = 0; i < C; ++i) out.c[i] = chunk4{{0.f, 0.f, 0.f, 0.f}};
  return out;
}

// q . k over the warp, returned to every lane. Lanes without chunks contribute 0.
template <int C>
__device__ __forceinline__ float warp_dot(const lane_chunks<C>& q, const lane_chunks<C>& k, int chunks) {
  float partial = 0.0f;
#pragma unroll
  for (int i = 0; i < C; ++i) {
    if (owned_chunk(i) < chunks) {
      float t = q.c[i].v[0] * k.c[i].v[0];
      t = fmaf(q.c[i].v[1], k.c[i].v[1], t);
      t = fmaf(q.c[i].v[2], k.c[i].v[2], t);
      t = fmaf(q.c[i].v[3], k.c[i].v[3], t);
      partial += t;
    }
  }
  return __shfl_sync(0xffffffffu, warp_sum(partial), 0);
}

// acc = acc * step.old_scale + step.new_weight * v on every owned chunk.
template <int C>
__device__ __forceinline__ void rescale_add(lane_chunks<C>& acc, const lane_chunks<C>& v,
                                            softmax_step step, int chunks) {
#pragma unroll
  for (int i = 0; i < C; ++i)
    if (owned_chunk(i) < chunks)
#pragma unroll
      for (int e = 0; e < 4; ++e)
        acc.c[i].v[e] = acc.c[i].v[e] * step.old_scale + step.new_weight * v.c[i].v[e];
}

// The per-key step of one warp for one query head.
template <int C>
__device__ __forceinline__ void attend_key(const lane_chunks<C>& q, const lane_chunks<C>& k,
                                           const lane_chunks<C>& v, float scale, int chunks,
                                           softmax_stats& st, lane_chunks<C>& acc) {
  const float s = scale * warp_dot(q, k, chunks);
  rescale_add(acc, v, add_score(st, s), chunks);
}

// Merge of the eight warp states: after the barrier every thread sees M, L and, for chunk c, A_c,
// taking warps 0..7 in order and skipping warps that saw no key (l = 0). The caller places a
// barrier before it reuses `sh`.
struct merged_row {
  softmax_stats total;  // (M, L); (-inf, 0) when no warp saw a key
  float weight[kDecodeWarps];  // exp(m_w - M), 0 for skipped warps
};

template <int C>
__device__ __forceinline__ merged_row merge_warp_states(const softmax_stats& st,
                                                        const lane_chunks<C>& acc, int chunks,
                                                        warp_states<C>& sh) {
  const int w = warp_id();
  if (lane_id() == 0) sh.ml[w] = st;
#pragma unroll
  for (int i = 0; i < C; ++i) {
    const int c = owned_chunk(i);
    if (c < chunks)
      *reinterpret_cast<float4*>(&sh.acc[w][4 * c]) =
          make_float4(acc.c[i].v[0], acc.c[i].v[1], acc.c[i].v[2], acc.c[i].v[3]);
  }
  __syncthreads();
  merged_row r;
  r.total = empty_stats();
  for (int u = 0; u < kDecodeWarps; ++u)
    if (sh.ml[u].l > 0.0f) r.total.m = fmaxf(r.total.m, sh.ml[u].m);
  float l = 0.0f;
  for (int u = 0; u < kDecodeWarps; ++u) {
    r.weight[u] = sh.ml[u].l > 0.0f ? expf(sh.ml[u].m - r.total.m) : 0.0f;
    if (sh.ml[u].l > 0.0f) l += sh.ml[u].l * r.weight[u];
  }
  r.total.l = l;
  return r;
}

// A_c of chunk c of a merged row.
template <int C>
__device__ __forceinline__ chunk4 merged_chunk(const merged_row& r, const warp_states<C>& sh, int c) {
  chunk4 a{{0.f, 0.f, 0.f, 0.f}};
  for (int u = 0; u < kDecodeWarps; ++u) {
    if (sh.ml[u].l > 0.0f) {
      const float4 x = *reinterpret_cast<const float4*>(&sh.acc[u][4 * c]);
      a.v[0] += r.weight[u] * x.x;
      a.v[1] += r.weight[u] * x.y;
      a.v[2] += r.weight[u] * x.z;
      a.v[3] += r.weight[u] * x.w;
    }
  }
  return a;
}

// Rows of one (sequence, kv head) of a contiguous cache: k and v start at its row 0.
template <class T>
struct contiguous_rows {
  const T* k;
  const T* v;
  int dim;
  __device__ __forceinline__ std::int64_t offset(std::int64_t j) const { return j * dim; }
};

// Rows of one (sequence, kv head) of a paged pool: k and v are the pools, and row j costs one
// table read per key and warp.
template <class T>
struct paged_rows {
  const T* k;
  const T* v;
  const int* table_row;
  int hkv, kvh, page, dim;
  __device__ __forceinline__ std::int64_t offset(std::int64_t j) const {
    const int blk = load_readonly(table_row + j / page);
    return paged_row_offset(blk, hkv, kvh, page, j, dim);
  }
};

// Calls body(k_row, v_row) for the warp's keys j = first, first + 8, ... below end. With Prefetch
// the next key's rows are loaded before the current key is processed, so each warp keeps two key
// and value rows in flight (the kernel is bound by memory latency); without it (large groups at
// large dims, whose per-head registers leave no room) one.
template <int C, bool Prefetch, class Rows, class Body>
__device__ __forceinline__ void for_each_key(const Rows& rows, std::int64_t first, std::int64_t end,
                                             int chunks, Body body) {
  if constexpr (Prefetch) {
    if (first >= end) return;
    std::int64_t at = rows.offset(first);
    lane_chunks<C> kc = load_lane_chunks<C>(rows.k + at, chunks);
    lane_chunks<C> vc = load_lane_chunks<C>(rows.v + at, chunks);
    for (std::int64_t j = first; j < end; j += kDecodeWarps) {
      lane_chunks<C> kn = kc;
      lane_chunks<C> vn = vc;
      if (j + kDecodeWarps < end) {
        at = rows.offset(j + kDecodeWarps);
        kn = load_lane_chunks<C>(rows.k + at, chunks);
        vn = load_lane_chunks<C>(rows.v + at, chunks);
      }
      body(kc, vc);
      kc = kn;
      vc = vn;
    }
  } else {
    for (std::int64_t j = first; j < end; j += kDecodeWarps) {
      const std::int64_t at = rows.offset(j);
      body(load_lane_chunks<C>(rows.k + at, chunks), load_lane_chunks<C>(rows.v + at, chunks));
    }
  }
}

template <class T>
__device__ __forceinline__ void write_zero_row(T* out_row, int chunks) {
  for (int c = static_cast<int>(threadIdx.x); c < chunks; c += kDecodeThreads)
    store_chunk(out_row, c, chunk4{{0.f, 0.f, 0.f, 0.f}});
}

// Resident 256-thread blocks each kernel is built for. At dim <= 128 the single-pass kernel fits four
// (64 registers) and a split block of up to 8 heads two (128 registers), as does a split block of one
// head at any dim; more heads on wider lanes take what they need, one block, rather than spill.
constexpr int decode_min_blocks(int chunks_bound) { return chunks_bound == 1 ? 4 : 1; }
constexpr int split_min_blocks(int group, int chunks_bound) {
  return group == 1 || (chunks_bound == 1 && group <= 8) ? 2 : 1;
}
// The next key's rows stay in flight while the lane's per-head registers leave room for them.
__host__ __device__ constexpr bool split_prefetch(int group, int chunks_bound) {
  return group * chunks_bound <= 16;
}

// Block (b, h) = blockIdx.x as b * hq + h; C = lane_chunk_bound(dim).
template <class T, int C>
__global__ void __launch_bounds__(kDecodeThreads, decode_min_blocks(C))
    attn_decode_kernel(const T* __restrict__ q, const T* __restrict__ k, const T* __restrict__ v,
                       const int* __restrict__ lens, T* __restrict__ out, int hq, int hkv,
                       int t_seq, int dim) {
  __shared__ warp_states<C> sh;
  const unsigned int row = blockIdx.x;
  const int b = static_cast<int>(row / static_cast<unsigned int>(hq));
  const int h = static_cast<int>(row % static_cast<unsigned int>(hq));
  const int chunks = dim / 4;
  const int n = lens != nullptr ? load_readonly(lens + b) : t_seq;
  T* out_row = out + head_offset(b, hq, h, dim);
  if (n == 0) {
    write_zero_row(out_row, chunks);
    return;
  }
  const int kvh = h / (hq / hkv);
  const std::int64_t base = head_row_offset(b, hkv, kvh, t_seq, 0, dim);
  const contiguous_rows<T> rows{k + base, v + base, dim};
  const lane_chunks<C> qc = load_lane_chunks<C>(q + head_offset(b, hq, h, dim), chunks);
  const float scale = decode_scale(dim);

  softmax_stats st = empty_stats();
  lane_chunks<C> acc = zero_chunks<C>();
  for_each_key<C, true>(rows, warp_id(), n, chunks, [&](const lane_chunks<C>& kc, const lane_chunks<C>& vc) {
    attend_key(qc, kc, vc, scale, chunks, st, acc);
  });

  const merged_row r = merge_warp_states(st, acc, chunks, sh);
  for (int c = static_cast<int>(threadIdx.x); c < chunks; c += kDecodeThreads) {
    const chunk4 a = merged_chunk(r, sh, c);
    chunk4 o;
#pragma unroll
    for (int e = 0; e < 4; ++e) o.v[e] = a.v[e] / r.total.l;
    store_chunk(out_row, c, o);
  }
}

// Workspace entry of (sequence b, kv head kvh, split s, group member g).
__device__ __forceinline__ std::int64_t workspace_entry(int b, int hkv, int kvh, int splits, int s,
                                                        int group, int g) {
  return ((static_cast<std::int64_t>(b) * hkv + kvh) * splits + s) * group + g;
}

// One split block: keys [s * chunk, min(n, s * chunk + chunk)) of one kv head for its G query
// heads kvh * G + g. Every key and value row is loaded once for all G heads. The block writes each
// head's merged (M, L) and unnormalised partial A to its workspace entry; an empty range writes
// (-inf, 0) and zeros.
template <int G, int C, class T, class Rows>
__device__ __forceinline__ void split_block(const T* q, const Rows& rows, int n, float2* ml,
                                            float* acc_ws, int b, int kvh, int s, int hq, int hkv,
                                            int dim, int splits, int chunk) {
  __shared__ warp_states<C> sh;
  const int chunks = dim / 4;
  const std::int64_t start = static_cast<std::int64_t>(s) * chunk;
  const std::int64_t end = start + chunk < n ? start + chunk : n;
  const float scale = decode_scale(dim);

  lane_chunks<C> qc[G];
  lane_chunks<C> acc[G];
  softmax_stats st[G];
#pragma unroll
  for (int g = 0; g < G; ++g) {
    qc[g] = load_lane_chunks<C>(q + head_offset(b, hq, kvh * G + g, dim), chunks);
    acc[g] = zero_chunks<C>();
    st[g] = empty_stats();
  }
  for_each_key<C, split_prefetch(G, C)>(rows, start + warp_id(), end, chunks,
                                        [&](const lane_chunks<C>& kc, const lane_chunks<C>& vc) {
#pragma unroll
                                          for (int g = 0; g < G; ++g)
                                            attend_key(qc[g], kc, vc, scale, chunks, st[g], acc[g]);
                                        });

#pragma unroll
  for (int g = 0; g < G; ++g) {
    const merged_row r = merge_warp_states(st[g], acc[g], chunks, sh);
    const std::int64_t entry = workspace_entry(b, hkv, kvh, splits, s, G, g);
    if (threadIdx.x == 0) ml[entry] = make_float2(r.total.m, r.total.l);
    float* partial = acc_ws + entry * dim;
    for (int c = static_cast<int>(threadIdx.x); c < chunks; c += kDecodeThreads) {
      const chunk4 a = merged_chunk(r, sh, c);
      *reinterpret_cast<float4*>(partial + 4 * c) = make_float4(a.v[0], a.v[1], a.v[2], a.v[3]);
    }
    __syncthreads();
  }
}

// Block index (b * hkv + kvh) * splits + s.
struct split_coords {
  int b, kvh, s;
};
__device__ __forceinline__ split_coords split_block_coords(int hkv, int splits) {
  const unsigned int index = blockIdx.x;
  const unsigned int us = static_cast<unsigned int>(splits);
  return split_coords{static_cast<int>(index / (us * static_cast<unsigned int>(hkv))),
                      static_cast<int>((index / us) % static_cast<unsigned int>(hkv)),
                      static_cast<int>(index % us)};
}

// C = lane_chunk_bound(dim) for both split kernels.
template <int G, class T, int C>
__global__ void __launch_bounds__(kDecodeThreads, split_min_blocks(G, C))
    attn_split_kernel(const T* __restrict__ q, const T* __restrict__ k, const T* __restrict__ v,
                      const int* __restrict__ lens, float2* __restrict__ ml,
                      float* __restrict__ acc, int hq, int hkv, int t_seq, int dim, int splits,
                      int chunk) {
  const split_coords at = split_block_coords(hkv, splits);
  const int n = lens != nullptr ? load_readonly(lens + at.b) : t_seq;
  const std::int64_t base = head_row_offset(at.b, hkv, at.kvh, t_seq, 0, dim);
  const contiguous_rows<T> rows{k + base, v + base, dim};
  split_block<G, C>(q, rows, n, ml, acc, at.b, at.kvh, at.s, hq, hkv, dim, splits, chunk);
}

template <int G, class T, int C>
__global__ void __launch_bounds__(kDecodeThreads, split_min_blocks(G, C))
    attn_split_paged_kernel(const T* __restrict__ q, const T* __restrict__ k_pool,
                            const T* __restrict__ v_pool, const int* __restrict__ table,
                            const int* __restrict__ lens, float2* __restrict__ ml,
                            float* __restrict__ acc, int hq, int hkv, int dim, int page,
                            int tbl_width, int splits, int chunk) {
  const split_coords at = split_block_coords(hkv, splits);
  const int n = lens != nullptr ? load_readonly(lens + at.b) : tbl_width * page;
  const paged_rows<T> rows{k_pool, v_pool, table + static_cast<std::int64_t>(at.b) * tbl_width,
                           hkv, at.kvh, page, dim};
  split_block<G, C>(q, rows, n, ml, acc, at.b, at.kvh, at.s, hq, hkv, dim, splits, chunk);
}

// Block (b, h) = blockIdx.x as b * hq + h: merges the splits of query head h in split order,
// skipping empty ones; each thread merges one chunk (every thread finds the same M and L).
template <class T>
__global__ void __launch_bounds__(kDecodeThreads)
    attn_reduce_kernel(const float2* __restrict__ ml, const float* __restrict__ acc,
                       T* __restrict__ out, int hq, int hkv, int dim, int group, int splits) {
  const unsigned int row = blockIdx.x;
  const int b = static_cast<int>(row / static_cast<unsigned int>(hq));
  const int h = static_cast<int>(row % static_cast<unsigned int>(hq));
  const int kvh = h / group;
  const int g = h % group;
  const int chunks = dim / 4;
  T* out_row = out + head_offset(b, hq, h, dim);
  for (int c = static_cast<int>(threadIdx.x); c < chunks; c += kDecodeThreads) {
    softmax_stats total = empty_stats();
    chunk4 a{{0.f, 0.f, 0.f, 0.f}};
    for (int s = 0; s < splits; ++s) {
      const std::int64_t entry = workspace_entry(b, hkv, kvh, splits, s, group, g);
      const float2 part = load_readonly(ml + entry);
      if (part.y <= 0.0f) continue;
      const softmax_step step = merge_stats(total, softmax_stats{part.x, part.y});
      const float4 p = load_readonly(reinterpret_cast<const float4*>(acc + entry * dim) + c);
      const float pv[4] = {p.x, p.y, p.z, p.w};
#pragma unroll
      for (int e = 0; e < 4; ++e) a.v[e] = a.v[e] * step.old_scale + pv[e] * step.new_weight;
    }
    chunk4 o{{0.f, 0.f, 0.f, 0.f}};
    if (total.l > 0.0f)
#pragma unroll
      for (int e = 0; e < 4; ++e) o.v[e] = a.v[e] / total.l;
    store_chunk(out_row, c, o);
  }
}

}  // namespace quandrel
