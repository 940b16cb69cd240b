// Host-side launches of the kernels of the attention GPU unit, one per kernel with its launch
// configuration (256-thread blocks, static shared memory only). They only enqueue: the launchers
// run the launch check of each step with their own labels. Instances exist for float, __half and
// __nv_bfloat16.
#pragma once

#include <cstdint>

#include "frame/platform.h"

namespace quandrel {

// Group sizes the split kernels are built for.
inline bool is_split_group(int group) {
  return group == 1 || group == 2 || group == 4 || group == 8 || group == 16;
}

// Grid of batch * hq blocks (one per query head).
template <class T>
void enqueue_attn_decode(const T* q, const T* k, const T* v, const int* lens, T* out, int batch,
                         int hq, int hkv, int t_seq, int dim, cudaStream_t stream);

// Grid of batch * hkv * splits blocks; `group` must satisfy is_split_group.
template <class T>
void enqueue_attn_split(int group, const T* q, const T* k, const T* v, const int* lens, float2* ml,
                        float* acc, int batch, int hq, int hkv, int t_seq, int dim, int splits,
                        int chunk, cudaStream_t stream);
template <class T>
void enqueue_attn_split_paged(int group, const T* q, const T* k_pool, const T* v_pool,
                              const int* table, const int* lens, float2* ml, float* acc, int batch,
                              int hq, int hkv, int dim, int page, int tbl_width, int splits,
                              int chunk, cudaStream_t stream);

// Grid of batch * hq blocks.
template <class T>
void enqueue_attn_reduce(const float2* ml, const float* acc, T* out, int batch, int hq, int hkv,
                         int dim, int group, int splits, cudaStream_t stream);

// Grid (batch, ceil(hkv * (dim / 4) / 256)); `table` is null and `rows` = t_rows for the contiguous
// form, `rows` = page for the paged form.
template <class T>
void enqueue_kv_append(bool paged, const T* k_new, const T* v_new, const int* table,
                       const int* lens, T* k_dst, T* v_dst, int batch, int hkv, int dim, int rows,
                       int tbl_width, cudaStream_t stream);

// Tiled prefill in configuration `config` (0, 1, 2 of kPrefillTileConfigs): grid
// ceil(seq / rows) * batch * hq blocks of 256 threads, (rows + 2 * key_rows) * dim floats of dynamic
// shared memory. Instances for float, __half and __nv_bfloat16.
template <class T>
void enqueue_attn_prefill(int config, const T* q, const T* k, const T* v, T* out, int batch, int hq,
                          int hkv, int seq, int dim, int causal, cudaStream_t stream);

// Tensor-core prefill at dim 32, 64 or 128: grid ceil(seq / 64) * batch * hq blocks of 128 threads,
// (dim + 112) * 128 bytes of dynamic shared memory. Instances for __half and __nv_bfloat16.
template <class T>
void enqueue_attn_prefill_wmma(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv,
                               int seq, int dim, int causal, cudaStream_t stream);

}  // namespace quandrel
