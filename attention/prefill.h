// Prefill attention: every query row of a prompt against the prompt's own keys and values, with an
// optional causal mask (row i sees keys 0..i). q and out are [batch, hq, seq, dim], k and v are
// [batch, hkv, seq, dim]; query head h reads kv head h / (hq / hkv).
//
// Two kernel families: a tiled kernel on the ordinary arithmetic units for every element type and
// every dim up to 512, and a tensor-core kernel (m16n8k16 multiply-accumulate, float accumulation)
// for bfloat16 and float16 at dim 32, 64 and 128. Both use the fast base-2 exponential.
#pragma once

#include <cstddef>

#include "frame/platform.h"

namespace quandrel {

// Tiled kernel configurations, chosen by dim: rows per block, key-tile rows, threads per query row
// (rows * threads per row = 256 threads).
struct prefill_tile_config {
  int rows;
  int key_rows;
  int threads_per_row;
};
constexpr prefill_tile_config kPrefillTileConfigs[3] = {{64, 16, 4}, {32, 8, 8}, {16, 4, 16}};
constexpr int kPrefillTiledThreads = 256;

// Configuration 0 for dim <= 128, 1 for dim <= 256, 2 above.
constexpr int prefill_tile_config_index(int dim) { return dim <= 128 ? 0 : (dim <= 256 ? 1 : 2); }

// The query tile and the key and value tiles, as float: (rows + 2 * key_rows) * dim * 4 bytes.
constexpr std::size_t prefill_tiled_shared_bytes(int config, int dim) {
  return static_cast<std::size_t>(kPrefillTileConfigs[config].rows + 2 * kPrefillTileConfigs[config].key_rows) *
         static_cast<std::size_t>(dim) * sizeof(float);
}

// Tensor-core kernel: 4 warps of 16 query rows, key tiles of 32 rows.
constexpr int kPrefillMmaRows = 64;
constexpr int kPrefillMmaKeyRows = 32;
constexpr int kPrefillMmaThreads = 128;
constexpr bool prefill_mma_dim(int dim) { return dim == 32 || dim == 64 || dim == 128; }
// Padded key and value tiles, then per warp the score rows, probabilities and row state.
constexpr std::size_t prefill_mma_shared_bytes(int dim) { return static_cast<std::size_t>(dim + 112) * 128; }

// Validates the shapes (ValueError texts of the attention family), returns at once when batch or seq
// is 0, otherwise enqueues one kernel on `stream` (the tensor-core kernel for 16-bit T at dim 32, 64
// or 128, the tiled kernel otherwise) and runs its launch check. Never waits.
template <class T>
void launch_attention_prefill(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv, int seq,
                              int dim, bool causal, cudaStream_t stream);

// Entry functions of the three element types, forwarding unchanged.
void attention_prefill_f32(const float* q, const float* k, const float* v, float* out, int batch, int hq,
                           int hkv, int seq, int dim, bool causal, cudaStream_t stream);
void attention_prefill_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k, const __nv_bfloat16* v,
                            __nv_bfloat16* out, int batch, int hq, int hkv, int seq, int dim, bool causal,
                            cudaStream_t stream);
void attention_prefill_fp16(const __half* q, const __half* k, const __half* v, __half* out, int batch, int hq,
                            int hkv, int seq, int dim, bool causal, cudaStream_t stream);

}  // namespace quandrel
