// Launcher of prefill attention: the shape rules, then one kernel, chosen by element type and dim.
#include <cstdint>
#include <type_traits>

#include "attention/prefill.h"
#include "attention/prefill_mma.cuh"
#include "attention/prefill_tiled.cuh"
#include "attention/attention_shapes.h"
#include "frame/errors.h"

namespace quandrel {
namespace {

// Blocks of `rows_per_block` query rows for every (sequence, query head), as a grid size.
unsigned int prefill_grid(int batch, int hq, int seq, int rows_per_block) {
  const std::int64_t blocks = (static_cast<std::int64_t>(seq) + rows_per_block - 1) / rows_per_block;
  return static_cast<unsigned int>(blocks * batch * hq);
}

template <int Config, class T>
void launch_tiled(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv, int seq, int dim,
                  bool causal, cudaStream_t stream) {
  constexpr prefill_tile_config cfg = kPrefillTileConfigs[Config];
  const int nblk = seq / cfg.rows + (seq % cfg.rows != 0);  // seq + rows - 1 may not fit in int
  launch_kernel<&attn_prefill_kernel<cfg.rows, cfg.key_rows, cfg.threads_per_row, T>>(
      dim3(prefill_grid(batch, hq, seq, cfg.rows)), dim3(kPrefillTiledThreads),
      prefill_tiled_shared_bytes(Config, dim), stream, q, k, v, out, hq, hkv, seq, dim, nblk, causal ? 1 : 0);
}

template <int D, class T>
void launch_mma(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv, int seq, bool causal,
                cudaStream_t stream) {
  constexpr bool is_bf16 = std::is_same<T, __nv_bfloat16>::value;
  launch_kernel<&attn_prefill_wmma_kernel<D, kPrefillMmaKeyRows, is_bf16, T>>(
      dim3(prefill_grid(batch, hq, seq, kPrefillMmaRows)), dim3(kPrefillMmaThreads), prefill_mma_shared_bytes(D),
      stream, q, k, v, out, hq, hkv, seq, causal ? 1 : 0);
}

}  // namespace

template <class T>
void launch_attention_prefill(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv, int seq,
                              int dim, bool causal, cudaStream_t stream) {
  check_attention_shapes(batch, hq, hkv, seq, dim);
  if (batch == 0 || seq == 0) return;
  if constexpr (!std::is_same<T, float>::value) {
    if (prefill_mma_dim(dim)) {
      switch (dim) {
        case 32: launch_mma<32>(q, k, v, out, batch, hq, hkv, seq, causal, stream); break;
        case 64: launch_mma<64>(q, k, v, out, batch, hq, hkv, seq, causal, stream); break;
        default: launch_mma<128>(q, k, v, out, batch, hq, hkv, seq, causal, stream); break;
      }
      check_launch("attention prefill wmma launch");
      return;
    }
  }
  switch (prefill_tile_config_index(dim)) {
    case 0: launch_tiled<0>(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream); break;
    case 1: launch_tiled<1>(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream); break;
    default: launch_tiled<2>(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream); break;
  }
  check_launch("attention prefill kernel launch");
}

template void launch_attention_prefill<float>(const float*, const float*, const float*, float*, int, int, int, int,
                                              int, bool, cudaStream_t);
template void launch_attention_prefill<__half>(const __half*, const __half*, const __half*, __half*, int, int, int,
                                               int, int, bool, cudaStream_t);
template void launch_attention_prefill<__nv_bfloat16>(const __nv_bfloat16*, const __nv_bfloat16*,
                                                      const __nv_bfloat16*, __nv_bfloat16*, int, int, int, int, int,
                                                      bool, cudaStream_t);

}  // namespace quandrel
