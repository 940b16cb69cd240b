// Sorting more than 1024 selected keys: 1024-key bitonic chunks in shared memory, then merge-path
// levels that each merge pairs of sorted runs 256 output keys per block iteration; and the decode
// and two-pass nucleus count over the sorted keys. Bodies take plain pointers so that the batched
// twins only offset them per row.
#pragma once

#include "frame/platform.h"
#include "frame/reduce.h"
#include "sampling/selection/block_sync.cuh"
#include "sampling/selection/selection_key.cuh"

namespace quandrel {

// Sorts the 1024-key chunk `chunk` of keys[0 .. cap) in place; positions at or beyond k become 0
// (padding sorts last). Called by every thread of the block; sk is the block's 1024-key array.
__device__ __forceinline__ void sort_chunk(sel_word* keys, int k, int cap, int chunk,
                                           sel_word* sk) {
  const int base = chunk * 1024;
  const int len = cap - base < 1024 ? cap - base : 1024;
  __syncthreads();
  for (int i = threadIdx.x; i < len; i += kSelThreads) sk[i] = base + i < k ? keys[base + i] : 0ull;
  bitonic_sort_desc(sk, len);
  for (int i = threadIdx.x; i < len; i += kSelThreads) keys[base + i] = sk[i];
}

struct MergeShared {
  sel_word a[kSelThreads];
  sel_word b[kSelThreads];
};

// Output tile `tile` (256 keys) of merging the sorted runs src[base .. base+width) and
// src[base+width .. base+2*width) into dst, descending; on equal keys (only the zero padding) B
// goes first. Called by every thread of the block.
__device__ __forceinline__ void merge_tile(const sel_word* src, sel_word* dst, int width, int tile,
                                           MergeShared& sh) {
  const int out = tile * kSelThreads;
  const int base = (out / (2 * width)) * (2 * width);
  const int diag = out - base;
  const sel_word* run_a = src + base;
  const sel_word* run_b = src + base + width;
  int lo = diag - width > 0 ? diag - width : 0;
  int hi = diag < width ? diag : width;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (run_a[mid - 1] > run_b[diag - mid])
      lo = mid;
    else
      hi = mid - 1;
  }
  const int a0 = lo;
  const int b0 = diag - lo;
  const int t = threadIdx.x;
  sh.a[t] = a0 + t < width ? __ldg(run_a + a0 + t) : 0ull;
  sh.b[t] = b0 + t < width ? __ldg(run_b + b0 + t) : 0ull;
  __syncthreads();
  int l = 0;
  int h = t;
  while (l < h) {
    const int mid = (l + h + 1) / 2;
    if (sh.a[mid - 1] > sh.b[t - mid])
      l = mid;
    else
      h = mid - 1;
  }
  const int a = l;
  const int b = t - l;
  dst[out + t] =
      (a < kSelThreads && (b > kSelThreads - 1 || sh.a[a] > sh.b[b])) ? sh.a[a] : sh.b[b];
  __syncthreads();
}

__device__ __forceinline__ void decode_body(const SelArgs& args, const sel_word* keys, int k) {
  const long long step = static_cast<long long>(gridDim.x) * kSelThreads;
  for (long long i = static_cast<long long>(blockIdx.x) * kSelThreads + threadIdx.x; i < k;
       i += step) {
    const sel_word key = keys[i];
    if (args.vals != nullptr) args.vals[i] = key_value(key);
    if (args.idxs != nullptr) args.idxs[i] = key_index(key);
  }
}

// partials[b] = sum of the decoded values of chunk b (a block per chunk).
__device__ __forceinline__ void topp_partial_body(const sel_word* keys, float* partials, int k,
                                                  int chunk, float* sh_warp) {
  const int b = blockIdx.x;
  const long long begin = static_cast<long long>(b) * chunk;
  const long long end = begin + chunk < k ? begin + chunk : k;
  float sum = 0.0f;
  for (long long j = begin + threadIdx.x; j < end; j += kSelThreads) sum += key_value(keys[j]);
  sum = warp_sum(sum);
  if ((threadIdx.x & 31) == 0) sh_warp[threadIdx.x >> 5] = sum;
  __syncthreads();
  if (threadIdx.x == 0) {
    float total = 0.0f;
    for (int w = 0; w < kSelThreads / 32; ++w) total += sh_warp[w];
    partials[b] = total;
  }
}

// The nucleus count from the chunk sums: the first chunk whose sum crosses p, then a sequential
// scan from its start. When rounding between the chunk sums and the running sum leaves the chunk
// without a crossing, the scan goes on into the following chunks, so the count is still the first
// position whose running sum reaches p (k only when none does).
__device__ __forceinline__ void topp_crossing_body(const SelArgs& args, const sel_word* keys,
                                                   const float* partials, int k, int chunk,
                                                   int chunks, float* sh_p) {
  for (int i = threadIdx.x; i < chunks; i += kSelThreads) sh_p[i] = partials[i];
  __syncthreads();
  if (threadIdx.x != 0) return;
  const float p = args.p;
  float a = 0.0f;
  int crossing = -1;
  for (int b = 0; b < chunks; ++b) {
    if (a + sh_p[b] >= p) {
      crossing = b;
      break;
    }
    a += sh_p[b];
  }
  int count = k;
  if (crossing >= 0) {
    for (long long j = static_cast<long long>(crossing) * chunk; j < k; ++j) {
      a += key_value(keys[j]);
      if (a >= p) {
        count = static_cast<int>(j + 1);
        break;
      }
    }
  }
  if (args.count != nullptr) *args.count = count;
}

}  // namespace quandrel
