// Paged decode: always split and reduced, so it always needs a workspace of the shared table. It
// refuses to allocate one during stream capture (a graph must not contain an allocation the
// caller never sees) and refuses group sizes without a split kernel.
#include <mutex>
#include <stdexcept>

#include "attention/attention_kernels.h"
#include "attention/attention_shapes.h"
#include "attention/decode.h"
#include "attention/decode_workspace.h"
#include "frame/errors.h"

namespace quandrel {

namespace {

// Returns a copy of the two pointers, so the caller can go on using them after the mutex is
// released; the buffers themselves are not freed when the table changes.
decode_workspace paged_workspace(const decode_workspace_key& key, cudaStream_t stream) {
  // Held across lookup, allocation and insertion. Otherwise two threads missing the same key could
  // both allocate, and the second emplace would be ignored, leaving its buffers unknown to the
  // table.
  std::lock_guard<std::mutex> lock(decode_workspace_mutex());
  decode_workspace_table& table = decode_workspace_cache();
  const auto found = table.find(key);
  // A hit returns before the capture test, which is what lets a warmed shape be captured.
  if (found != table.end()) return found->second;
  if (stream_is_capturing(stream))
    throw std::runtime_error(
        "paged decode workspace must be allocated outside a CUDA graph capture - warm the shape "
        "up once before capturing");
  decode_workspace ws{};
  // Throws before the insertion, so the table never holds null pointers and a later call can try
  // again. Contiguous decode falls back to its single pass here; the paged form has no such
  // kernel.
  if (!allocate_decode_workspace(key, ws))
    throw std::runtime_error("paged decode workspace allocation failed");
  table.emplace(key, ws);
  return ws;
}

}  // namespace

template <class T>
void launch_attention_decode_paged(const T* q, const T* k_pool, const T* v_pool, const int* table,
                                   const int* lens, T* out, int batch, int hq, int hkv, int page,
                                   int tbl_width, int dim, cudaStream_t stream) {
  const int rows = paged_rows(page, tbl_width);
  const int group = check_attention_shapes(batch, hq, hkv, rows, dim);
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  if (!is_split_group(group))
    throw std::invalid_argument(
        "paged decode supports GQA group sizes 1/2/4/8/16 (use the contiguous op for other "
        "divisors)");
  // Placed after the argument checks, so an empty batch with bad arguments still throws, but
  // before any workspace is requested.
  if (batch == 0) return;
  // Planned from the table's capacity, not from the lengths in use. A result of 1 is not a special
  // case: a capacity below 512 rows still goes through split and reduce.
  const int splits = decode_split_count(batch, hkv, rows, cached_sm_count());
  const decode_workspace ws =
      paged_workspace({static_cast<std::int64_t>(batch) * hkv, splits, group, dim}, stream);
  // Rounded up so that the splits cover every row. For 1000 rows, one sequence, 4 kv heads and 28
  // multiprocessors the planner works with 256 rows and returns 4 splits, and the chunk used here
  // becomes 1003 / 4 = 250.
  const int chunk = (rows + splits - 1) / splits;
  enqueue_attn_split_paged(group, q, k_pool, v_pool, table, lens, ws.ml, ws.acc, batch, hq, hkv,
                           dim, page, tbl_width, splits, chunk, stream);
  check_launch("attention split paged kernel launch");
  // Reads the pairs and partial rows that the split kernel writes. Both kernels go to the same
  // stream, which runs work in order, so no wait is needed between them.
  enqueue_attn_reduce(ws.ml, ws.acc, out, batch, hq, hkv, dim, group, splits, stream);
  check_launch("attention reduce kernel launch");
}

// The typed entry points are plain functions, and calling the template from them is what
// instantiates it for each element type.
void attention_decode_paged_f32(const float* q, const float* k_pool, const float* v_pool,
                                const int* table, const int* lens, float* out, int batch, int hq,
                                int hkv, int page, int tbl_width, int dim, cudaStream_t stream) {
  launch_attention_decode_paged(q, k_pool, v_pool, table, lens, out, batch, hq, hkv, page,
                                tbl_width, dim, stream);
}
void attention_decode_paged_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k_pool,
                                 const __nv_bfloat16* v_pool, const int* table, const int* lens,
                                 __nv_bfloat16* out, int batch, int hq, int hkv, int page,
                                 int tbl_width, int dim, cudaStream_t stream) {
  launch_attention_decode_paged(q, k_pool, v_pool, table, lens, out, batch, hq, hkv, page,
                                tbl_width, dim, stream);
}
void attention_decode_paged_fp16(const __half* q, const __half* k_pool, const __half* v_pool,
                                 const int* table, const int* lens, __half* out, int batch, int hq,
                                 int hkv, int page, int tbl_width, int dim, cudaStream_t stream) {
  launch_attention_decode_paged(q, k_pool, v_pool, table, lens, out, batch, hq, hkv, page,
                                tbl_width, dim, stream);
}

}  // namespace quandrel
