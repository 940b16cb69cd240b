// KV append: one thread per 4-element chunk of one new key row and the matching value row, so a
// step's rows land in the cache with one 16-byte (float) or 8-byte (16-bit) move per thread and
// tensor, no shared memory and no synchronisation. The row index is the sequence's current length;
// the kernel checks no bounds (callers guarantee lens and table entries).
#pragma once

#include <cstdint>

#include "attention/attention_layout.h"
#include "attention/element_chunks.cuh"
#include "frame/platform.h"

namespace quandrel {

constexpr int kAppendThreads = 256;

// Grid (batch, ceil(hkv * dim / 4 / 256)). Contiguous destinations are [batch, hkv, rows, dim]
// (table unused); paged ones are pools [num_blocks, hkv, rows = page, dim] reached through table.
// 16-bit values pass through float32 and back, which returns every non-NaN value bit for bit.
template <bool Paged, class T>
__global__ void __launch_bounds__(kAppendThreads)
    kv_append_kernel(const T* __restrict__ k_new, const T* __restrict__ v_new,
                     const int* __restrict__ table, const int* __restrict__ lens,
                     T* __restrict__ k_dst, T* __restrict__ v_dst, int hkv, int dim, int rows,
                     int tbl_width) {
  const int b = static_cast<int>(blockIdx.x);
  const std::int64_t idx = static_cast<std::int64_t>(blockIdx.y) * kAppendThreads + threadIdx.x;
  const int chunks = dim / 4;
  if (idx >= static_cast<std::int64_t>(hkv) * chunks) return;
  const int h = static_cast<int>(idx / chunks);
  const int c = static_cast<int>(idx % chunks);
  const int r = load_readonly(lens + b);
  std::int64_t dst;
  if constexpr (Paged) {
    const int blk = load_readonly(table + table_index(b, tbl_width, r, rows));
    dst = paged_row_offset(blk, hkv, h, rows, r, dim);
  } else {
    dst = head_row_offset(b, hkv, h, rows, r, dim);
  }
  const std::int64_t src = head_offset(b, hkv, h, dim);
  store_chunk(k_dst + dst, c, load_chunk(k_new + src, c));
  store_chunk(v_dst + dst, c, load_chunk(v_new + src, c));
}

}  // namespace quandrel
