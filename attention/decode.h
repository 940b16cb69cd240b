// Decode attention launchers: one query row per (sequence, query head) against a contiguous cache
// or a paged pool, enqueued on `stream` without waiting. Shape rules raise std::invalid_argument
// (ValueError); launch failures and the paged warm-up and allocation rules raise
// std::runtime_error (RuntimeError).
#pragma once

#include "frame/platform.h"

namespace quandrel {

// Contiguous cache [batch, hkv, t_seq, dim]; `lens` may be null (every sequence attends all rows).
// Long caches of group sizes 1, 2, 4, 8 and 16 run split with a shared workspace; a first call of
// a split shape during stream capture, or a failed workspace allocation, runs the single pass.
template <class T>
void launch_attention_decode(const T* q, const T* k, const T* v, const int* lens, T* out, int batch,
                             int hq, int hkv, int t_seq, int dim, cudaStream_t stream);

// Paged pool [num_blocks, hkv, page, dim] through table [batch, tbl_width]; always split. A shape
// whose workspace does not exist yet is refused while `stream` is being captured.
template <class T>
void launch_attention_decode_paged(const T* q, const T* k_pool, const T* v_pool, const int* table,
                                   const int* lens, T* out, int batch, int hq, int hkv, int page,
                                   int tbl_width, int dim, cudaStream_t stream);

// Entry functions of the three element types, forwarding unchanged.
void attention_decode_f32(const float* q, const float* k, const float* v, const int* lens,
                          float* out, int batch, int hq, int hkv, int t_seq, int dim,
                          cudaStream_t stream);
void attention_decode_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k, const __nv_bfloat16* v,
                           const int* lens, __nv_bfloat16* out, int batch, int hq, int hkv,
                           int t_seq, int dim, cudaStream_t stream);
void attention_decode_fp16(const __half* q, const __half* k, const __half* v, const int* lens,
                           __half* out, int batch, int hq, int hkv, int t_seq, int dim,
                           cudaStream_t stream);

void attention_decode_paged_f32(const float* q, const float* k_pool, const float* v_pool,
                                const int* table, const int* lens, float* out, int batch, int hq,
                                int hkv, int page, int tbl_width, int dim, cudaStream_t stream);
void attention_decode_paged_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k_pool,
                                 const __nv_bfloat16* v_pool, const int* table, const int* lens,
                                 __nv_bfloat16* out, int batch, int hq, int hkv, int page,
                                 int tbl_width, int dim, cudaStream_t stream);
void attention_decode_paged_fp16(const __half* q, const __half* k_pool, const __half* v_pool,
                                 const int* table, const int* lens, __half* out, int batch, int hq,
                                 int hkv, int page, int tbl_width, int dim, cudaStream_t stream);

}  // namespace quandrel
