/*
 * Turns requests on device addresses into work queued on the caller's stream. Argmax enqueues its
 * kernel directly with scratch words from the selection workspace, while top-k and top-p both go
 * through run_selection. Empty sizes return before the workspace is requested.
 */
#include "sampling/selection/selection_entry.h"

#include <stdexcept>
#include <string>

#include "frame/errors.h"
#include "sampling/selection/selection_kernels.h"
#include "sampling/selection/selection_launch.h"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {

void launch_argmax(const float* x, int n, std::int32_t* out, cudaStream_t stream) {
  if (n <= 0) return;
  sel_word* ws = selection_workspace(0);
  enqueue_argmax(x, ws + ws_word::argmax_best,
                 reinterpret_cast<unsigned int*>(ws + ws_word::argmax_ticket), n, out, stream);
  check_launch("argmax kernel launch");
}

void launch_argmax_batched(const float* x, int rows, int n, std::int64_t* out,
                           cudaStream_t stream) {
  if (rows <= 0 || n <= 0) return;
  // Two words per row, the best keys first and the tickets from best + rows: 3 rows take 6 words,
  // the 48 bytes cleared below.
  sel_word* ws = selection_workspace(2 * static_cast<std::uint64_t>(rows));
  sel_word* best = ws + ws_word::control;
  memset_async_or_throw(best, 16 * static_cast<std::size_t>(rows), stream,
                        "argmax workspace memset");
  // One block per 256 entries, at most 1024: n = 1000 gives 4. The sum is 64-bit because n + 255
  // can pass the int range.
  const long long blocks = (static_cast<long long>(n) + 255) / 256;
  const int bpr = blocks < 1024 ? static_cast<int>(blocks) : 1024;
  enqueue_argmax_b(x, best, reinterpret_cast<unsigned int*>(best + rows), rows, n, bpr, out,
                   stream);
  check_launch("batch argmax launch");
}

void launch_topk_select(const float* x, float* vals, std::int64_t* idxs, int n, int k,
                        cudaStream_t stream) {
  if (n <= 0 || k <= 0) return;
  run_selection(x, vals, idxs, nullptr, n, k, 0.0f, stream);
}

void launch_topp_select(const float* x, float* vals, std::int64_t* idxs, int n, float p,
                        std::int32_t* count, cudaStream_t stream) {
  if (n > 0) {
    // Passing n as k as well sorts the whole row.
    run_selection(x, vals, idxs, count, n, n, p, stream);
    return;
  }
  if (count == nullptr) return;
  // Static because the asynchronous copy may read it after this function has returned.
  static const std::int32_t zero = 0;
  const cudaError_t err =
      cudaMemcpyAsync(count, &zero, sizeof(zero), cudaMemcpyHostToDevice, stream);
  if (err != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error(std::string("topp zero-count upload failed: ") +
                             cudaGetErrorString(err));
  }
}

}  // namespace quandrel
