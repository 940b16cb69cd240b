// Contiguous decode: single pass for short caches and group sizes without a split kernel; split
// and reduce otherwise. The workspace is looked up under the table's mutex; when it is missing and
// cannot be made (the stream is capturing, or the allocation fails) the call is served by the
// single-pass kernel while the mutex is still held, and the table stays unchanged.
#include <mutex>

#include "attention/attention_kernels.h"
#include "attention/attention_shapes.h"
#include "attention/decode.h"
#include "attention/decode_workspace.h"
#include "frame/errors.h"

namespace quandrel {

namespace {

template <class T>
void single_pass(const T* q, const T* k, const T* v, const int* lens, T* out, int batch, int hq,
                 int hkv, int t_seq, int dim, cudaStream_t stream) {
  enqueue_attn_decode(q, k, v, lens, out, batch, hq, hkv, t_seq, dim, stream);
  check_launch("attention decode kernel launch");
}

}  // namespace

template <class T>
void launch_attention_decode(const T* q, const T* k, const T* v, const int* lens, T* out, int batch,
                             int hq, int hkv, int t_seq, int dim, cudaStream_t stream) {
  const int group = check_attention_shapes(batch, hq, hkv, t_seq, dim);
  if (batch == 0) return;
  const int splits = is_split_group(group) ? decode_split_count(batch, hkv, t_seq, cached_sm_count()) : 1;
  if (splits <= 1) {
    single_pass(q, k, v, lens, out, batch, hq, hkv, t_seq, dim, stream);
    return;
  }
  decode_workspace ws{};
  {
    const decode_workspace_key key{static_cast<std::int64_t>(batch) * hkv, splits, group, dim};
    std::lock_guard<std::mutex> lock(decode_workspace_mutex());
    decode_workspace_table& table = decode_workspace_cache();
    const auto found = table.find(key);
    if (found != table.end()) {
      ws = found->second;
    } else if (stream_is_capturing(stream) || !allocate_decode_workspace(key, ws)) {
      single_pass(q, k, v, lens, out, batch, hq, hkv, t_seq, dim, stream);
      return;
    } else {
      table.emplace(key, ws);
    }
  }
  const int chunk = static_cast<int>((static_cast<std::int64_t>(t_seq) + splits - 1) / splits);
  enqueue_attn_split(group, q, k, v, lens, ws.ml, ws.acc, batch, hq, hkv, t_seq, dim, splits, chunk,
                     stream);
  check_launch("attention split kernel launch");
  enqueue_attn_reduce(ws.ml, ws.acc, out, batch, hq, hkv, dim, group, splits, stream);
  check_launch("attention reduce kernel launch");
}

void attention_decode_f32(const float* q, const float* k, const float* v, const int* lens,
                          float* out, int batch, int hq, int hkv, int t_seq, int dim,
                          cudaStream_t stream) {
  launch_attention_decode(q, k, v, lens, out, batch, hq, hkv, t_seq, dim, stream);
}
void attention_decode_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k, const __nv_bfloat16* v,
                           const int* lens, __nv_bfloat16* out, int batch, int hq, int hkv,
                           int t_seq, int dim, cudaStream_t stream) {
  launch_attention_decode(q, k, v, lens, out, batch, hq, hkv, t_seq, dim, stream);
}
void attention_decode_fp16(const __half* q, const __half* k, const __half* v, const int* lens,
                           __half* out, int batch, int hq, int hkv, int t_seq, int dim,
                           cudaStream_t stream) {
  launch_attention_decode(q, k, v, lens, out, batch, hq, hkv, t_seq, dim, stream);
}

}  // namespace quandrel
