/*
 * Queues the kernels of one selection: clear the control words, run eight digit rounds, finalise,
 * then write the results. Small selections end in a single finishing kernel; larger ones emit
 * keys, sort them by chunks and merges, and decode them. The order of launches on the stream is
 * what lets each step use the workspace contents left by the one before.
 */
#include "sampling/selection/selection_pipeline.h"

#include "frame/errors.h"
#include "sampling/selection/selection_kernels.h"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {

sel_word* sort_selected_keys(sel_word* ws, int k, int cap, cudaStream_t stream) {
  sel_word* src = ws + ws_word::sort_a;
  sel_word* dst = ws + ws_word::sort_b(cap);
  enqueue_chunk_sort(src, k, cap, stream);
  check_launch("selection chunk sort launch");
  // Each level doubles the sorted run length and swaps the buffers. A cap of 2048 needs one merge
  // and ends in sort_b; 4096 needs two and ends back in sort_a.
  for (int width = 1024; width < cap; width *= 2) {
    enqueue_merge_level(src, dst, cap, width, stream);
    check_launch("selection merge launch");
    sel_word* written = dst;
    dst = src;
    src = written;
  }
  return src;
}

int sort_selected_keys_b(sel_word* ws, long long stride, int k, int cap, int rows,
                         const std::int32_t* active, cudaStream_t stream) {
  // Offsets rather than pointers, as the same position holds in every row's slice.
  long long src = ws_word::sort_a;
  long long dst = ws_word::sort_b(cap);
  enqueue_chunk_sort_b(ws, stride, k, cap, rows, active, stream);
  for (int width = 1024; width < cap; width *= 2) {
    enqueue_merge_level_b(ws + src, ws + dst, stride, cap, width, rows, active, stream);
    const long long written = dst;
    dst = src;
    src = written;
  }
  return static_cast<int>(src);
}

void enqueue_selection(SelArgs* args, sel_word* ws, int n, int k, int cap, bool nucleus,
                       cudaStream_t stream, const std::optional<SelArgs>& host_record, PenCtx pen) {
  // Without a host record, args must be filled before these kernels execute, as run_selection does
  // with upload_sel_args.
  if (host_record) enqueue_set_args(args, *host_record, stream);
  memset_async_or_throw(ws, ws_word::control_bytes, stream, "workspace memset");
  for (int digit = 7; digit >= 0; --digit) {
    enqueue_select_round(args, ws, n, digit, static_cast<std::uint64_t>(k), 1.0f, pen, stream);
  }
  enqueue_select_finalize(args, ws, n, 1.0f, pen, stream);
  check_launch("selection round launch");
  // k = 1024 still finishes here; 1025 takes the sort path with a cap of 2048.
  if (k <= 1024) {
    enqueue_emit_finish(args, ws, n, k, 1.0f, 0, 0, pen, stream);
    check_launch("selection emit+finish launch");
    return;
  }
  enqueue_emit(args, ws, n, k, 1.0f, pen, stream);
  // Later steps must read the returned buffer, since the merge count decides which one holds the
  // result.
  const sel_word* sorted = sort_selected_keys(ws, k, cap, stream);
  enqueue_decode(args, sorted, k, stream);
  check_launch("selection decode launch");
  if (nucleus) {
    enqueue_nucleus_count(args, sorted, reinterpret_cast<float*>(ws + ws_word::partials(cap)), k,
                          stream);
    check_launch("selection nucleus count launch");
  }
}

}  // namespace quandrel
