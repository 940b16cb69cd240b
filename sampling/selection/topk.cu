// The topk GPU unit: the selection, sort, nucleus and argmax kernels (256-thread blocks, grids of
// at most 1024 blocks walking their rows with a grid stride) and one host launch per kernel.
#include "frame/device_context.h"
#include "frame/platform.h"
#include "sampling/selection/argmax.cuh"
#include "sampling/selection/batch_row.cuh"
#include "sampling/selection/key_sort.cuh"
#include "sampling/selection/radix_select.cuh"
#include "sampling/selection/selection_kernels.h"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {

namespace {
inline int clamp_blocks(long long blocks) {
  return blocks < 1 ? 1 : (blocks > 1024 ? 1024 : static_cast<int>(blocks));
}

// Never launched: its attributes tell the sampling family's kept state whether a reset came.
__global__ void sampling_context_marker_kernel() {}

__device__ __forceinline__ SelRow single_row(const float* x, sel_word* ws, int n, float scale,
                                             const PenCtx& pen) {
  return SelRow{
      x, ws, n, static_cast<int>(blockIdx.x), static_cast<int>(gridDim.x), row_penalty(pen), scale};
}
}  // namespace

__global__ void set_args_kernel(SelArgs* args, const float* x, float* vals, std::int64_t* idxs,
                                std::int32_t* count, float p) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    args->x = x;
    args->vals = vals;
    args->idxs = idxs;
    args->count = count;
    args->p = p;
  }
}

__global__ void __launch_bounds__(kSelThreads)
    select_round_kernel(const SelArgs* args, sel_word* ws, int n, int digit, unsigned long long k,
                        float scale, PenCtx pen) {
  __shared__ RoundShared sh;
  select_round_body(single_row(args->x, ws, n, scale, pen), digit, k, sh);
}

__global__ void __launch_bounds__(kSelThreads)
    select_finalize_kernel(const SelArgs* args, sel_word* ws, int n, float scale, PenCtx pen) {
  __shared__ SortShared sh;
  select_finalize_body(single_row(args->x, ws, n, scale, pen), sh);
}

__global__ void __launch_bounds__(kSelThreads)
    emit_kernel(const SelArgs* args, sel_word* ws, int n, int k, float scale, PenCtx pen) {
  __shared__ EmitShared sh;
  emit_selected(single_row(args->x, ws, n, scale, pen), k, sh);
}

__global__ void __launch_bounds__(kSelThreads)
    emit_finish_kernel(const SelArgs* args, sel_word* ws, int n, int k, float scale,
                       unsigned long long seed, int sample, PenCtx pen) {
  __shared__ EmitFinishShared sh;
  const SelArgs a = *args;
  emit_finish_body(single_row(a.x, ws, n, scale, pen), a, k, seed, sample, sh);
}

__global__ void __launch_bounds__(kSelThreads) chunk_sort_kernel(sel_word* keys, int k, int cap) {
  __shared__ sel_word sk[1024];
  const int chunks = (cap + 1023) / 1024;
  for (int chunk = blockIdx.x; chunk < chunks; chunk += gridDim.x)
    sort_chunk(keys, k, cap, chunk, sk);
}

__global__ void __launch_bounds__(kSelThreads)
    merge_level_kernel(const sel_word* src, sel_word* dst, int total, int width) {
  __shared__ MergeShared sh;
  const int tiles = total / kSelThreads;
  for (int tile = blockIdx.x; tile < tiles; tile += gridDim.x)
    merge_tile(src, dst, width, tile, sh);
}

__global__ void __launch_bounds__(kSelThreads)
    select_round_b_kernel(const float* x, sel_word* ws, long long stride, int n, int digit,
                          unsigned long long k, float scale, int bpr, const std::int32_t* active,
                          PenCtxB pen) {
  __shared__ RoundShared sh;
  if (active[batch_row_index(bpr)] == 0) return;
  select_round_body(batch_row(x, ws, stride, n, scale, bpr, pen), digit, k, sh);
}

__global__ void __launch_bounds__(kSelThreads)
    select_finalize_b_kernel(const float* x, sel_word* ws, long long stride, int n, float scale,
                             int bpr, const std::int32_t* active, PenCtxB pen) {
  __shared__ SortShared sh;
  if (active[batch_row_index(bpr)] == 0) return;
  select_finalize_body(batch_row(x, ws, stride, n, scale, bpr, pen), sh);
}

__global__ void __launch_bounds__(kSelThreads)
    emit_b_kernel(const float* x, sel_word* ws, long long stride, int n, int k, float scale,
                  int bpr, const std::int32_t* active, PenCtxB pen) {
  __shared__ EmitShared sh;
  if (active[batch_row_index(bpr)] == 0) return;
  emit_selected(batch_row(x, ws, stride, n, scale, bpr, pen), k, sh);
}

__global__ void __launch_bounds__(kSelThreads)
    emit_finish_b_kernel(const float* x, sel_word* ws, long long stride, int n, int k, float scale,
                         float p, const unsigned long long* seeds, std::int64_t* tokens,
                         float* covered, const float* totals, int bpr, const std::int32_t* active,
                         PenCtxB pen) {
  __shared__ EmitFinishShared sh;
  const long long row = batch_row_index(bpr);
  if (active[row] == 0) return;
  emit_finish_row_body(batch_row(x, ws, stride, n, scale, bpr, pen), k, totals[row] * p, seeds[row],
                       tokens + row, covered + row, sh);
}

// Chunk c of the group is chunk c % chunks of row c / chunks; the skip of an inactive row is
// uniform over the block, as the sort's barriers need.
__global__ void __launch_bounds__(kSelThreads)
    chunk_sort_b_kernel(sel_word* ws, long long stride, int k, int cap, int rows,
                        const std::int32_t* active) {
  __shared__ sel_word sk[1024];
  const int chunks = (cap + 1023) / 1024;
  const long long all = static_cast<long long>(rows) * chunks;
  for (long long c = blockIdx.x; c < all; c += gridDim.x) {
    const long long row = c / chunks;
    if (active[row] == 0) continue;
    sort_chunk(ws + row * stride + ws_word::sort_a, k, cap, static_cast<int>(c % chunks), sk);
  }
}

__global__ void __launch_bounds__(kSelThreads)
    merge_level_b_kernel(const sel_word* src, sel_word* dst, long long stride, int total, int width,
                         int rows, const std::int32_t* active) {
  __shared__ MergeShared sh;
  const int tiles = total / kSelThreads;
  const long long all = static_cast<long long>(rows) * tiles;
  for (long long t = blockIdx.x; t < all; t += gridDim.x) {
    const long long row = t / tiles;
    if (active[row] == 0) continue;
    merge_tile(src + row * stride, dst + row * stride, width, static_cast<int>(t % tiles), sh);
  }
}

__global__ void __launch_bounds__(kSelThreads)
    decode_kernel(const SelArgs* args, const sel_word* keys, int k) {
  decode_body(*args, keys, k);
}

__global__ void __launch_bounds__(kSelThreads)
    topp_partial_kernel(const sel_word* keys, float* partials, int k, int chunk) {
  __shared__ float sh_warp[kSelThreads / 32];
  topp_partial_body(keys, partials, k, chunk, sh_warp);
}

__global__ void __launch_bounds__(kSelThreads)
    topp_crossing_kernel(const SelArgs* args, const sel_word* keys, const float* partials, int k,
                         int chunk, int chunks) {
  __shared__ float sh_p[1024];
  topp_crossing_body(*args, keys, partials, k, chunk, chunks, sh_p);
}

__global__ void __launch_bounds__(kSelThreads)
    argmax_kernel(const float* x, sel_word* best, unsigned int* ticket, int n, std::int32_t* out) {
  __shared__ sel_word warp_best[kSelThreads / 32];
  const sel_word m =
      block_max_key(x, n, static_cast<long long>(blockIdx.x) * kSelThreads + threadIdx.x,
                    static_cast<long long>(gridDim.x) * kSelThreads, warp_best);
  publish_argmax(m, best, ticket, static_cast<int>(gridDim.x), out);
}

__global__ void __launch_bounds__(kSelThreads)
    argmax_b_kernel(const float* x, sel_word* best, unsigned int* tickets, int n, int bpr,
                    std::int64_t* out) {
  __shared__ sel_word warp_best[kSelThreads / 32];
  const long long row = blockIdx.x / bpr;
  const int block = static_cast<int>(blockIdx.x % bpr);
  const sel_word m =
      block_max_key(x + row * n, n, static_cast<long long>(block) * kSelThreads + threadIdx.x,
                    static_cast<long long>(bpr) * kSelThreads, warp_best);
  publish_argmax(m, best + row, tickets + row, bpr, out + row);
}

int selection_blocks(int n) { return clamp_blocks((static_cast<long long>(n) + 1023) / 1024); }

void enqueue_set_args(SelArgs* args, const SelArgs& r, cudaStream_t stream) {
  launch_kernel<&set_args_kernel>(dim3(1), dim3(32), 0, stream, args, r.x, r.vals, r.idxs, r.count,
                                  r.p);
}

void enqueue_select_round(const SelArgs* args, sel_word* ws, int n, int digit, std::uint64_t k,
                          float scale, PenCtx pen, cudaStream_t stream) {
  launch_kernel<&select_round_kernel>(dim3(selection_blocks(n)), dim3(kSelThreads), 0, stream, args,
                                      ws, n, digit, static_cast<unsigned long long>(k), scale, pen);
}

void enqueue_select_finalize(const SelArgs* args, sel_word* ws, int n, float scale, PenCtx pen,
                             cudaStream_t stream) {
  launch_kernel<&select_finalize_kernel>(dim3(selection_blocks(n)), dim3(kSelThreads), 0, stream,
                                         args, ws, n, scale, pen);
}

void enqueue_emit(const SelArgs* args, sel_word* ws, int n, int k, float scale, PenCtx pen,
                  cudaStream_t stream) {
  launch_kernel<&emit_kernel>(dim3(selection_blocks(n)), dim3(kSelThreads), 0, stream, args, ws, n,
                              k, scale, pen);
}

void enqueue_emit_finish(const SelArgs* args, sel_word* ws, int n, int k, float scale,
                         std::uint64_t seed, int sample, PenCtx pen, cudaStream_t stream) {
  launch_kernel<&emit_finish_kernel>(dim3(selection_blocks(n)), dim3(kSelThreads), 0, stream, args,
                                     ws, n, k, scale, static_cast<unsigned long long>(seed), sample,
                                     pen);
}

void enqueue_chunk_sort(sel_word* keys, int k, int cap, cudaStream_t stream) {
  launch_kernel<&chunk_sort_kernel>(dim3((cap + 1023) / 1024), dim3(kSelThreads), 0, stream, keys,
                                    k, cap);
}

void enqueue_merge_level(const sel_word* src, sel_word* dst, int total, int width,
                         cudaStream_t stream) {
  launch_kernel<&merge_level_kernel>(dim3(clamp_blocks(total / kSelThreads)), dim3(kSelThreads), 0,
                                     stream, src, dst, total, width);
}

namespace {
dim3 group_grid(int rows, int bpr) {
  return dim3(static_cast<unsigned int>(static_cast<long long>(rows) * bpr));
}
int clamp_group_blocks(long long blocks) {
  return blocks < 1 ? 1 : (blocks > 4096 ? 4096 : static_cast<int>(blocks));
}
}  // namespace

void enqueue_select_round_b(const float* x, sel_word* ws, long long stride, int n, int digit,
                            std::uint64_t k, float scale, int rows, int bpr,
                            const std::int32_t* active, PenCtxB pen, cudaStream_t stream) {
  launch_kernel<&select_round_b_kernel>(group_grid(rows, bpr), dim3(kSelThreads), 0, stream, x, ws,
                                        stride, n, digit, static_cast<unsigned long long>(k), scale,
                                        bpr, active, pen);
}

void enqueue_select_finalize_b(const float* x, sel_word* ws, long long stride, int n, float scale,
                               int rows, int bpr, const std::int32_t* active, PenCtxB pen,
                               cudaStream_t stream) {
  launch_kernel<&select_finalize_b_kernel>(group_grid(rows, bpr), dim3(kSelThreads), 0, stream, x,
                                           ws, stride, n, scale, bpr, active, pen);
}

void enqueue_emit_b(const float* x, sel_word* ws, long long stride, int n, int k, float scale,
                    int rows, int bpr, const std::int32_t* active, PenCtxB pen,
                    cudaStream_t stream) {
  launch_kernel<&emit_b_kernel>(group_grid(rows, bpr), dim3(kSelThreads), 0, stream, x, ws, stride,
                                n, k, scale, bpr, active, pen);
}

void enqueue_emit_finish_b(const float* x, sel_word* ws, long long stride, int n, int k,
                           float scale, float p, const std::uint64_t* seeds, std::int64_t* tokens,
                           float* covered, const float* totals, int rows, int bpr,
                           const std::int32_t* active, PenCtxB pen, cudaStream_t stream) {
  launch_kernel<&emit_finish_b_kernel>(group_grid(rows, bpr), dim3(kSelThreads), 0, stream, x, ws,
                                       stride, n, k, scale, p,
                                       reinterpret_cast<const unsigned long long*>(seeds), tokens,
                                       covered, totals, bpr, active, pen);
}

void enqueue_chunk_sort_b(sel_word* ws, long long stride, int k, int cap, int rows,
                          const std::int32_t* active, cudaStream_t stream) {
  const long long chunks = (static_cast<long long>(cap) + 1023) / 1024;
  launch_kernel<&chunk_sort_b_kernel>(dim3(clamp_group_blocks(chunks * rows)), dim3(kSelThreads), 0,
                                      stream, ws, stride, k, cap, rows, active);
}

void enqueue_merge_level_b(const sel_word* src, sel_word* dst, long long stride, int total,
                           int width, int rows, const std::int32_t* active, cudaStream_t stream) {
  const long long tiles = total / kSelThreads;
  launch_kernel<&merge_level_b_kernel>(dim3(clamp_group_blocks(tiles * rows)), dim3(kSelThreads), 0,
                                       stream, src, dst, stride, total, width, rows, active);
}

void enqueue_decode(const SelArgs* args, const sel_word* keys, int k, cudaStream_t stream) {
  launch_kernel<&decode_kernel>(dim3(clamp_blocks((static_cast<long long>(k) + 1023) / 1024)),
                                dim3(kSelThreads), 0, stream, args, keys, k);
}

void enqueue_nucleus_count(const SelArgs* args, const sel_word* keys, float* partials, int k,
                           cudaStream_t stream) {
  const int chunks = clamp_blocks((static_cast<long long>(k) + 255) / 256);
  const int chunk = static_cast<int>((static_cast<long long>(k) + chunks - 1) / chunks);
  launch_kernel<&topp_partial_kernel>(dim3(chunks), dim3(kSelThreads), 0, stream, keys, partials, k,
                                      chunk);
  launch_kernel<&topp_crossing_kernel>(dim3(1), dim3(kSelThreads), 0, stream, args, keys, partials,
                                       k, chunk, chunks);
}

void enqueue_argmax(const float* x, sel_word* best, unsigned int* ticket, int n, std::int32_t* out,
                    cudaStream_t stream) {
  const unsigned int grid = static_cast<unsigned int>((static_cast<long long>(n) + 255) / 256);
  launch_kernel<&argmax_kernel>(dim3(grid), dim3(kSelThreads), 0, stream, x, best, ticket, n, out);
}

void enqueue_argmax_b(const float* x, sel_word* best, unsigned int* tickets, int rows, int n,
                      int bpr, std::int64_t* out, cudaStream_t stream) {
  const unsigned int grid = static_cast<unsigned int>(static_cast<long long>(rows) * bpr);
  launch_kernel<&argmax_b_kernel>(dim3(grid), dim3(kSelThreads), 0, stream, x, best, tickets, n,
                                  bpr, out);
}

device_context_watch& sampling_context() {
  return context_watch<&sampling_context_marker_kernel>();
}

}  // namespace quandrel
