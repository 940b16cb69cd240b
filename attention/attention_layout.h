// Where rows live in the attention tensors (row-major, no padding), for the CPU references and the
// kernels alike. Offsets are element offsets in 64 bits.
//   query q / output: [batch, hq, dim]            caches k, v: [batch, hkv, rows, dim]
//   paged pools:      [num_blocks, hkv, page, dim] block table: [batch, tbl_width] int32
// Query head h reads kv head h / G (G = hq / hkv): each kv head serves G consecutive query heads.
// Logical row j of sequence b in a paged cache is row j % page of pool block table[b][j / page].
#pragma once

#include <cstdint>

#include "frame/platform.h"

namespace quandrel {

// Start of row `row` of head `head` in a [outer, heads, rows, dim] tensor; `outer` is the sequence
// (contiguous cache, prefill tensors) or the pool block (paged pool).
__host__ __device__ inline std::int64_t head_row_offset(std::int64_t outer, int heads, int head,
                                                        int rows, std::int64_t row, int dim) {
  return ((outer * heads + head) * rows + row) * dim;
}

// Start of the [b, head] row of a [batch, heads, dim] tensor (decode q and out, new KV rows).
__host__ __device__ inline std::int64_t head_offset(int b, int heads, int head, int dim) {
  return (static_cast<std::int64_t>(b) * heads + head) * dim;
}

// Pool block and row inside it of logical cache row j of sequence b.
__host__ __device__ inline std::int64_t paged_row_offset(int blk, int hkv, int kvh, int page,
                                                         std::int64_t j, int dim) {
  return head_row_offset(blk, hkv, kvh, page, j % page, dim);
}

__host__ __device__ inline std::int64_t table_index(int b, int tbl_width, std::int64_t j, int page) {
  return static_cast<std::int64_t>(b) * tbl_width + j / page;
}

}  // namespace quandrel
