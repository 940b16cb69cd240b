// The attention GPU unit: decode, split, paged split and reduce kernels, KV append, and one host
// launch per kernel.
#include <type_traits>

#include "attention/attention_kernels.h"
#include "attention/decode_kernels.cuh"
#include "attention/decode_workspace.h"
#include "attention/kv_append_kernel.cuh"
#include "attention/prefill.h"
#include "attention/prefill_mma.cuh"
#include "attention/prefill_tiled.cuh"

namespace quandrel {

namespace {

// Never launched: its attributes tell the decode workspaces whether a reset came.
__global__ void attention_context_marker_kernel() {}

// Grid extent of a block count: a count beyond the grid's x limit becomes 0, which the runtime
// refuses, so the launch check reports it instead of a wrapped, too small grid.
unsigned int grid_x(std::int64_t blocks) {
  return blocks > 0 && blocks <= 0x7fffffff ? static_cast<unsigned int>(blocks) : 0u;
}

// Calls f(std::integral_constant<int, G>) for a split group size (is_split_group(group)).
template <class F>
void with_split_group(int group, F&& f) {
  switch (group) {
    case 1: f(std::integral_constant<int, 1>{}); break;
    case 2: f(std::integral_constant<int, 2>{}); break;
    case 4: f(std::integral_constant<int, 4>{}); break;
    case 8: f(std::integral_constant<int, 8>{}); break;
    default: f(std::integral_constant<int, 16>{}); break;
  }
}

// Calls f(std::integral_constant<int, C>) for the decode kernels' chunk bound C = lane_chunk_bound(dim).
template <class F>
void with_lane_chunks(int dim, F&& f) {
  switch (lane_chunk_bound(dim)) {
    case 1: f(std::integral_constant<int, 1>{}); break;
    case 2: f(std::integral_constant<int, 2>{}); break;
    default: f(std::integral_constant<int, 4>{}); break;
  }
}

}  // namespace

template <class T>
void enqueue_attn_decode(const T* q, const T* k, const T* v, const int* lens, T* out, int batch,
                         int hq, int hkv, int t_seq, int dim, cudaStream_t stream) {
  with_lane_chunks(dim, [&](auto c) {
    launch_kernel<&attn_decode_kernel<T, decltype(c)::value>>(
        dim3(grid_x(static_cast<std::int64_t>(batch) * hq)), dim3(kDecodeThreads), 0, stream, q, k, v,
        lens, out, hq, hkv, t_seq, dim);
  });
}

template <class T>
void enqueue_attn_split(int group, const T* q, const T* k, const T* v, const int* lens, float2* ml,
                        float* acc, int batch, int hq, int hkv, int t_seq, int dim, int splits,
                        int chunk, cudaStream_t stream) {
  const dim3 grid(grid_x(static_cast<std::int64_t>(batch) * hkv * splits));
  with_split_group(group, [&](auto g) {
    with_lane_chunks(dim, [&](auto c) {
      launch_kernel<&attn_split_kernel<decltype(g)::value, T, decltype(c)::value>>(
          grid, dim3(kDecodeThreads), 0, stream, q, k, v, lens, ml, acc, hq, hkv, t_seq, dim, splits,
          chunk);
    });
  });
}

template <class T>
void enqueue_attn_split_paged(int group, const T* q, const T* k_pool, const T* v_pool,
                              const int* table, const int* lens, float2* ml, float* acc, int batch,
                              int hq, int hkv, int dim, int page, int tbl_width, int splits,
                              int chunk, cudaStream_t stream) {
  const dim3 grid(grid_x(static_cast<std::int64_t>(batch) * hkv * splits));
  with_split_group(group, [&](auto g) {
    with_lane_chunks(dim, [&](auto c) {
      launch_kernel<&attn_split_paged_kernel<decltype(g)::value, T, decltype(c)::value>>(
          grid, dim3(kDecodeThreads), 0, stream, q, k_pool, v_pool, table, lens, ml, acc, hq, hkv,
          dim, page, tbl_width, splits, chunk);
    });
  });
}

template <class T>
void enqueue_attn_reduce(const float2* ml, const float* acc, T* out, int batch, int hq, int hkv,
                         int dim, int group, int splits, cudaStream_t stream) {
  launch_kernel<&attn_reduce_kernel<T>>(dim3(grid_x(static_cast<std::int64_t>(batch) * hq)),
                                        dim3(kDecodeThreads), 0, stream, ml, acc, out, hq, hkv, dim,
                                        group, splits);
}

template <class T>
void enqueue_kv_append(bool paged, const T* k_new, const T* v_new, const int* table,
                       const int* lens, T* k_dst, T* v_dst, int batch, int hkv, int dim, int rows,
                       int tbl_width, cudaStream_t stream) {
  const std::int64_t chunks = static_cast<std::int64_t>(hkv) * (dim / 4);
  const std::int64_t y = (chunks + kAppendThreads - 1) / kAppendThreads;
  const dim3 grid(static_cast<unsigned int>(batch), y > 0 && y <= 0xffff ? static_cast<unsigned int>(y) : 0u);
  if (paged)
    launch_kernel<&kv_append_kernel<true, T>>(grid, dim3(kAppendThreads), 0, stream, k_new, v_new,
                                              table, lens, k_dst, v_dst, hkv, dim, rows, tbl_width);
  else
    launch_kernel<&kv_append_kernel<false, T>>(grid, dim3(kAppendThreads), 0, stream, k_new, v_new,
                                               table, lens, k_dst, v_dst, hkv, dim, rows, tbl_width);
}

#define QUANDREL_ATTENTION_INSTANCES(T)                                                            \
  template void enqueue_attn_decode<T>(const T*, const T*, const T*, const int*, T*, int, int, int, \
                                       int, int, cudaStream_t);                                    \
  template void enqueue_attn_split<T>(int, const T*, const T*, const T*, const int*, float2*,      \
                                      float*, int, int, int, int, int, int, int, cudaStream_t);    \
  template void enqueue_attn_split_paged<T>(int, const T*, const T*, const T*, const int*,         \
                                            const int*, float2*, float*, int, int, int, int, int,  \
                                            int, int, int, cudaStream_t);                          \
  template void enqueue_attn_reduce<T>(const float2*, const float*, T*, int, int, int, int, int,   \
                                       int, cudaStream_t);                                         \
  template void enqueue_kv_append<T>(bool, const T*, const T*, const int*, const int*, T*, T*, int, \
                                     int, int, int, int, cudaStream_t);

QUANDREL_ATTENTION_INSTANCES(float)
QUANDREL_ATTENTION_INSTANCES(__half)
QUANDREL_ATTENTION_INSTANCES(__nv_bfloat16)
#undef QUANDREL_ATTENTION_INSTANCES

namespace {

// Query blocks of `rows_per_block` rows for every (sequence, query head).
std::int64_t prefill_blocks(int batch, int hq, int seq, int rows_per_block) {
  const std::int64_t per_head = seq / rows_per_block + (seq % rows_per_block != 0);
  return per_head * batch * hq;
}

template <int Config, class T>
void enqueue_prefill_config(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv,
                            int seq, int dim, int causal, cudaStream_t stream) {
  constexpr prefill_tile_config cfg = kPrefillTileConfigs[Config];
  const int nblk = seq / cfg.rows + (seq % cfg.rows != 0);
  launch_kernel<&attn_prefill_kernel<cfg.rows, cfg.key_rows, cfg.threads_per_row, T>>(
      dim3(grid_x(prefill_blocks(batch, hq, seq, cfg.rows))), dim3(kPrefillTiledThreads),
      prefill_tiled_shared_bytes(Config, dim), stream, q, k, v, out, hq, hkv, seq, dim, nblk, causal);
}

template <int D, class T>
void enqueue_prefill_wmma_dim(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv,
                              int seq, int causal, cudaStream_t stream) {
  constexpr bool is_bf16 = std::is_same<T, __nv_bfloat16>::value;
  launch_kernel<&attn_prefill_wmma_kernel<D, kPrefillMmaKeyRows, is_bf16, T>>(
      dim3(grid_x(prefill_blocks(batch, hq, seq, kPrefillMmaRows))), dim3(kPrefillMmaThreads),
      prefill_mma_shared_bytes(D), stream, q, k, v, out, hq, hkv, seq, causal);
}

}  // namespace

template <class T>
void enqueue_attn_prefill(int config, const T* q, const T* k, const T* v, T* out, int batch, int hq,
                          int hkv, int seq, int dim, int causal, cudaStream_t stream) {
  switch (config) {
    case 0: enqueue_prefill_config<0>(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream); break;
    case 1: enqueue_prefill_config<1>(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream); break;
    default: enqueue_prefill_config<2>(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream); break;
  }
}

template <class T>
void enqueue_attn_prefill_wmma(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv,
                               int seq, int dim, int causal, cudaStream_t stream) {
  switch (dim) {
    case 32: enqueue_prefill_wmma_dim<32>(q, k, v, out, batch, hq, hkv, seq, causal, stream); break;
    case 64: enqueue_prefill_wmma_dim<64>(q, k, v, out, batch, hq, hkv, seq, causal, stream); break;
    default: enqueue_prefill_wmma_dim<128>(q, k, v, out, batch, hq, hkv, seq, causal, stream); break;
  }
}

template void enqueue_attn_prefill<float>(int, const float*, const float*, const float*, float*, int, int, int,
                                          int, int, int, cudaStream_t);
template void enqueue_attn_prefill<__half>(int, const __half*, const __half*, const __half*, __half*, int, int,
                                           int, int, int, int, cudaStream_t);
template void enqueue_attn_prefill<__nv_bfloat16>(int, const __nv_bfloat16*, const __nv_bfloat16*,
                                                  const __nv_bfloat16*, __nv_bfloat16*, int, int, int, int, int,
                                                  int, cudaStream_t);
template void enqueue_attn_prefill_wmma<__half>(const __half*, const __half*, const __half*, __half*, int, int,
                                                int, int, int, int, cudaStream_t);
template void enqueue_attn_prefill_wmma<__nv_bfloat16>(const __nv_bfloat16*, const __nv_bfloat16*,
                                                       const __nv_bfloat16*, __nv_bfloat16*, int, int, int, int,
                                                       int, int, cudaStream_t);

device_context_watch& attention_context() {
  return context_watch<&attention_context_marker_kernel>();
}

}  // namespace quandrel
