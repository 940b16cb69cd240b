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

void enqueue_argmax(const float* x, sel_word* best, unsigned int* ticket, int n, std::int32_t* out,
                    cudaStream_t stream);
void enqueue_argmax_b(const float* x, sel_word* best, unsigned int* tickets, int rows, int n,
                      int bpr, std::int64_t* out, cudaStream_t stream);

}  // namespace quandrel
