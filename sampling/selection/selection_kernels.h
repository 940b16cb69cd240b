// Host-side launches of the selection kernels of the topk unit, one per kernel with its launch
// configuration. They only enqueue: the caller runs the launch check of its step, so that each
// family keeps its own labels.
#pragma once

#include <cstdint>

#include "frame/platform.h"
#include "sampling/selection/selection_records.h"

namespace quandrel {

// Blocks of the round, finalisation and emission kernels: clamp(ceil(n / 1024), 1, 1024).
int selection_blocks(int n);

void enqueue_set_args(SelArgs* args, const SelArgs& record, cudaStream_t stream);
void enqueue_select_round(const SelArgs* args, sel_word* ws, int n, int digit, std::uint64_t k,
                          float scale, PenCtx pen, cudaStream_t stream);
void enqueue_select_finalize(const SelArgs* args, sel_word* ws, int n, float scale, PenCtx pen,
                             cudaStream_t stream);
void enqueue_emit(const SelArgs* args, sel_word* ws, int n, int k, float scale, PenCtx pen,
                  cudaStream_t stream);
void enqueue_emit_finish(const SelArgs* args, sel_word* ws, int n, int k, float scale,
                         std::uint64_t seed, int sample, PenCtx pen, cudaStream_t stream);

void enqueue_chunk_sort(sel_word* keys, int k, int cap, cudaStream_t stream);
void enqueue_merge_level(const sel_word* src, sel_word* dst, int total, int width,
                         cudaStream_t stream);
void enqueue_decode(const SelArgs* args, const sel_word* keys, int k, cudaStream_t stream);
// Nucleus count over k sorted keys in two passes (chunk sums, then the crossing chunk).
void enqueue_nucleus_count(const SelArgs* args, const sel_word* keys, float* partials, int k,
                           cudaStream_t stream);

// Batched twins: one launch serves `rows` rows of a group, row r on x + r * n with the workspace
// slice ws + r * stride and bitmap words r * pen.words_per_row; rows whose `active` entry is 0 are
// skipped. The row-wide kernels run rows * bpr blocks.
void enqueue_select_round_b(const float* x, sel_word* ws, long long stride, int n, int digit,
                            std::uint64_t k, float scale, int rows, int bpr,
                            const std::int32_t* active, PenCtxB pen, cudaStream_t stream);
void enqueue_select_finalize_b(const float* x, sel_word* ws, long long stride, int n, float scale,
                               int rows, int bpr, const std::int32_t* active, PenCtxB pen,
                               cudaStream_t stream);
void enqueue_emit_b(const float* x, sel_word* ws, long long stride, int n, int k, float scale,
                    int rows, int bpr, const std::int32_t* active, PenCtxB pen,
                    cudaStream_t stream);
// Always draws (k <= 1024): target totals[r] * p, seed seeds[r]; the token goes to tokens[r], or
// the window's mass to covered[r] when the window of k < n keys does not hold the target.
void enqueue_emit_finish_b(const float* x, sel_word* ws, long long stride, int n, int k,
                           float scale, float p, const std::uint64_t* seeds, std::int64_t* tokens,
                           float* covered, const float* totals, int rows, int bpr,
                           const std::int32_t* active, PenCtxB pen, cudaStream_t stream);
// Grids clamp(ceil(cap / 1024) * rows, 1, 4096) and clamp((total / 256) * rows, 1, 4096); the
// buffers are those of row 0's slice (sort_a at word 1297, sort_b at 1297 + cap).
void enqueue_chunk_sort_b(sel_word* ws, long long stride, int k, int cap, int rows,
                          const std::int32_t* active, cudaStream_t stream);
void enqueue_merge_level_b(const sel_word* src, sel_word* dst, long long stride, int total,
                           int width, int rows, const std::int32_t* active, cudaStream_t stream);

void enqueue_argmax(const float* x, sel_word* best, unsigned int* ticket, int n, std::int32_t* out,
                    cudaStream_t stream);
void enqueue_argmax_b(const float* x, sel_word* best, unsigned int* tickets, int rows, int n,
                      int bpr, std::int64_t* out, cudaStream_t stream);

}  // namespace quandrel
