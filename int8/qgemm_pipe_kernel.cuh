// Tiled int8 tensor-core product for m >= 2. One block computes a BM x BN tile of Y: int8 tiles of
// A and B go through shared memory in two alternating stages filled by asynchronous copies (the copy
// of k-tile t + 1 overlaps the fragments of k-tile t), 16x16x16 int8 fragments accumulate in int32,
// and the accumulators leave through an int32 tile in shared memory so that consecutive threads write
// consecutive outputs. The copy width follows the alignment of k and of the operands at run time;
// operands that allow no aligned copy take byte loads without the pipeline.
//
// A stage holds its tile blocked by k-step: the 16 columns of k-step s of all ROWS rows are
// contiguous (ROWS x 16 bytes, row stride 16), so every fragment starts on a 256-byte boundary of
// the stage. Fragment loads need 32-byte aligned pointers; with plain rows of BK bytes the odd
// k-steps would start 16 bytes into a 32-byte unit.
// Included only by qgemm.cu.
#pragma once

#include <cstdint>

#include "frame/platform.h"

namespace quandrel {
namespace {

// Tile (row, column) of this block. Blocks are ordered in groups of 4 tile rows: consecutive blocks
// walk down the 4 tile rows of one tile column before moving on, so 4 blocks in a row share a B
// tile. The last group may hold fewer rows.
struct tile_coord {
  int row;
  int col;
};

__device__ __forceinline__ tile_coord grouped_tile(unsigned bx, unsigned by, unsigned gx, unsigned gy) {
  const std::int64_t linear = static_cast<std::int64_t>(by) * gx + bx;
  const std::int64_t group_size = 4 * static_cast<std::int64_t>(gx);
  const std::int64_t group = linear / group_size;
  const std::int64_t first_row = 4 * group;
  const std::int64_t rows = gy - first_row < 4 ? gy - first_row : 4;
  tile_coord t;
  t.row = static_cast<int>(first_row + linear % rows);
  t.col = static_cast<int>((linear - group * group_size) / rows);
  return t;
}

constexpr int kStep = 16;
// Tensor-core fragment loads and stores take 256-bit aligned pointers.
constexpr int kFragmentAlignment = 32;

// Byte offset of tile element (row, col) in a stage of ROWS rows.
template <int ROWS>
__device__ __forceinline__ int stage_offset(int row, int col) {
  return (col / kStep) * (ROWS * kStep) + row * kStep + col % kStep;
}

// Asynchronous copy of a ROWS x BK int8 tile in W-byte chunks; rows at or beyond `rows_total` are
// skipped and keep what the stage held. A chunk never crosses a k-step block (W divides 16).
template <int W, int ROWS, int BK, int THREADS>
__device__ __forceinline__ void copy_tile_async(std::int8_t* stage, const std::int8_t* src, int k,
                                                int first_row, int rows_total, int k_offset) {
  constexpr int kChunksPerRow = BK / W;
  for (int c = threadIdx.x; c < ROWS * kChunksPerRow; c += THREADS) {
    const int row = c / kChunksPerRow;
    const int col = (c % kChunksPerRow) * W;
    if (first_row + row >= rows_total) continue;
    const std::int8_t* g = src + static_cast<std::int64_t>(first_row + row) * k + k_offset + col;
    std::int8_t* s = stage + stage_offset<ROWS>(row, col);
    if constexpr (W == 16) {
      ptx::cp_async_cg16(s, g);
    } else {
      ptx::cp_async_ca<W>(s, g);
    }
  }
}

template <int ROWS, int BK, int THREADS>
__device__ __forceinline__ void copy_tile_async(int width, std::int8_t* stage, const std::int8_t* src, int k,
                                                int first_row, int rows_total, int k_offset) {
  switch (width) {
    case 16: copy_tile_async<16, ROWS, BK, THREADS>(stage, src, k, first_row, rows_total, k_offset); break;
    case 8: copy_tile_async<8, ROWS, BK, THREADS>(stage, src, k, first_row, rows_total, k_offset); break;
    default: copy_tile_async<4, ROWS, BK, THREADS>(stage, src, k, first_row, rows_total, k_offset); break;
  }
}

// Byte loads of a ROWS x BK tile from columns [k_offset, k_offset + width); zeros outside the
// matrix and beyond `width`, so a partial k-tile contributes nothing past its end.
template <int ROWS, int BK, int THREADS>
__device__ __forceinline__ void load_tile_bytes(std::int8_t* stage, const std::int8_t* src, int k,
                                                int first_row, int rows_total, int k_offset, int width) {
  for (int e = threadIdx.x; e < ROWS * BK; e += THREADS) {
    const int row = e / BK;
    const int col = e % BK;
    std::int8_t v = 0;
    if (col < width && first_row + row < rows_total) {
      v = src[static_cast<std::int64_t>(first_row + row) * k + k_offset + col];
    }
    stage[stage_offset<ROWS>(row, col)] = v;
  }
}

template <int BM, int BN, int BK, int FM, int FN, int THREADS, bool PER_CHANNEL>
__global__ void __launch_bounds__(THREADS)
    qgemm_pipe_kernel(const std::int8_t* __restrict__ a, const std::int8_t* __restrict__ b,
                      const float* __restrict__ scales, float* __restrict__ y, int m, int n, int k,
                      float alpha) {
  namespace wmma = nvcuda::wmma;
  constexpr int kWarpRows = BM / (16 * FM);
  constexpr int kWarpCols = BN / (16 * FN);
  static_assert(kWarpRows * kWarpCols * 32 == THREADS, "one warp per FM x FN fragment block");
  constexpr int kStageBytes = 2 * (BM + BN) * BK;

  // The fragment loads and stores need 32-byte aligned tile starts; every stage and the epilogue
  // start at multiples of 32 bytes from the base.
  QD_DYNAMIC_SHARED(unsigned char, qg_smem, kFragmentAlignment);
  std::int8_t* a_stages = reinterpret_cast<std::int8_t*>(qg_smem);
  std::int8_t* b_stages = a_stages + 2 * BM * BK;
  int* epilogue = reinterpret_cast<int*>(qg_smem + kStageBytes);

  const tile_coord tile = grouped_tile(blockIdx.x, blockIdx.y, gridDim.x, gridDim.y);
  const int row0 = tile.row * BM;
  const int col0 = tile.col * BN;

  // Rows skipped by the copies keep the stage's previous bytes; zeroing first keeps them defined.
  for (int offset = 4 * threadIdx.x; offset < kStageBytes; offset += 4 * THREADS) {
    *reinterpret_cast<int*>(qg_smem + offset) = 0;
  }
  __syncthreads();

  const auto both_aligned = [&](std::uintptr_t w) {
    return k % static_cast<int>(w) == 0 && reinterpret_cast<std::uintptr_t>(a) % w == 0 &&
           reinterpret_cast<std::uintptr_t>(b) % w == 0;
  };
  const int width = both_aligned(16) ? 16 : both_aligned(8) ? 8 : both_aligned(4) ? 4 : 0;
  const int full_tiles = width > 0 ? k / BK : 0;

  const int warp = threadIdx.x / 32;
  const int warp_row = warp % kWarpRows;
  const int warp_col = warp / kWarpRows;

  wmma::fragment<wmma::accumulator, 16, 16, 16, int> acc[FM][FN];
  for (int f = 0; f < FM; ++f) {
    for (int g = 0; g < FN; ++g) wmma::fill_fragment(acc[f][g], 0);
  }

  // Accumulates the k-steps s with 16 s < depth of one stage.
  const auto compute_stage = [&](int stage, int depth) {
    const std::int8_t* as = a_stages + stage * BM * BK;
    const std::int8_t* bs = b_stages + stage * BN * BK;
    for (int s = 0; s < BK / kStep; ++s) {
      if (kStep * s >= depth) break;
      wmma::fragment<wmma::matrix_a, 16, 16, 16, signed char, wmma::row_major> fa[FM];
      wmma::fragment<wmma::matrix_b, 16, 16, 16, signed char, wmma::col_major> fb[FN];
      for (int f = 0; f < FM; ++f) {
        const signed char* p = reinterpret_cast<const signed char*>(
            as + stage_offset<BM>(warp_row * 16 * FM + 16 * f, kStep * s));
        wmma::load_matrix_sync(fa[f], p, kStep);
      }
      for (int g = 0; g < FN; ++g) {
        const signed char* p = reinterpret_cast<const signed char*>(
            bs + stage_offset<BN>(warp_col * 16 * FN + 16 * g, kStep * s));
        wmma::load_matrix_sync(fb[g], p, kStep);
      }
      for (int f = 0; f < FM; ++f) {
        for (int g = 0; g < FN; ++g) wmma::mma_sync(acc[f][g], fa[f], fb[g], acc[f][g]);
      }
    }
  };

  const auto load_full_tile = [&](int t) {
    const int stage = t % 2;
    copy_tile_async<BM, BK, THREADS>(width, a_stages + stage * BM * BK, a, k, row0, m, t * BK);
    copy_tile_async<BN, BK, THREADS>(width, b_stages + stage * BN * BK, b, k, col0, n, t * BK);
  };

  if (full_tiles >= 1) {
    load_full_tile(0);
    ptx::cp_async_commit();
    for (int t = 0; t < full_tiles; ++t) {
      if (t + 1 < full_tiles) {
        load_full_tile(t + 1);
        ptx::cp_async_commit();
        ptx::cp_async_wait<1>();
      } else {
        ptx::cp_async_wait<0>();
      }
      __syncthreads();
      compute_stage(t % 2, BK);
      __syncthreads();
    }
  }

  // Bytes that no full k-tile covers: the remainder tile of the copy paths (k < BK included), or all
  // of k on the byte path. Stage 0 is free again after the barrier that ended the last computation.
  const int byte_from = width > 0 ? full_tiles * BK : 0;
  for (int k_offset = byte_from; k_offset < k; k_offset += BK) {
    const int depth = k - k_offset < BK ? k - k_offset : BK;
    load_tile_bytes<BM, BK, THREADS>(a_stages, a, k, row0, m, k_offset, depth);
    load_tile_bytes<BN, BK, THREADS>(b_stages, b, k, col0, n, k_offset, depth);
    __syncthreads();
    compute_stage(0, depth);
    __syncthreads();
  }

  for (int f = 0; f < FM; ++f) {
    for (int g = 0; g < FN; ++g) {
      int* p = epilogue + (warp_row * 16 * FM + 16 * f) * BN + warp_col * 16 * FN + 16 * g;
      wmma::store_matrix_sync(p, acc[f][g], BN, wmma::mem_row_major);
    }
  }
  __syncthreads();

  for (int e = threadIdx.x; e < BM * BN; e += THREADS) {
    const int r = e / BN;
    const int c = e % BN;
    if (row0 + r < m && col0 + c < n) {
      const float v = static_cast<float>(epilogue[e]);
      const std::int64_t out = static_cast<std::int64_t>(row0 + r) * n + col0 + c;
      y[out] = PER_CHANNEL ? (scales[col0 + c] * alpha) * v : v * alpha;
    }
  }
}

}  // namespace
}  // namespace quandrel
