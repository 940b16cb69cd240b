// Launcher of prefill attention: the shape rules, then one kernel, chosen by element type and dim.
#include <type_traits>

#include "attention/attention_kernels.h"
#include "attention/attention_shapes.h"
#include "attention/prefill.h"
#include "frame/errors.h"

namespace quandrel {

template <class T>
void launch_attention_prefill(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv, int seq,
                              int dim, bool causal, cudaStream_t stream) {
  check_attention_shapes(batch, hq, hkv, seq, dim);
  if (batch == 0 || seq == 0) return;
  const int causal_flag = causal ? 1 : 0;
  if constexpr (!std::is_same<T, float>::value) {
    if (prefill_mma_dim(dim)) {
      enqueue_attn_prefill_wmma(q, k, v, out, batch, hq, hkv, seq, dim, causal_flag, stream);
      check_launch("attention prefill wmma launch");
      return;
    }
  }
  enqueue_attn_prefill(prefill_tile_config_index(dim), q, k, v, out, batch, hq, hkv, seq, dim, causal_flag,
                       stream);
  check_launch("attention prefill kernel launch");
}

void attention_prefill_f32(const float* q, const float* k, const float* v, float* out, int batch, int hq,
                           int hkv, int seq, int dim, bool causal, cudaStream_t stream) {
  launch_attention_prefill(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream);
}
void attention_prefill_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k, const __nv_bfloat16* v,
                            __nv_bfloat16* out, int batch, int hq, int hkv, int seq, int dim, bool causal,
                            cudaStream_t stream) {
  launch_attention_prefill(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream);
}
void attention_prefill_fp16(const __half* q, const __half* k, const __half* v, __half* out, int batch, int hq,
                            int hkv, int seq, int dim, bool causal, cudaStream_t stream) {
  launch_attention_prefill(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream);
}

}  // namespace quandrel
