// Host-side launches of the single-row sampler kernels, one per kernel with its launch
// configuration (mass kernels and the window weights: clamp(ceil(n / 1024), 1, 1024) blocks of 256
// threads; tails: one block of 32 threads with the checkpoint array as dynamic shared memory). They
// only enqueue: each launcher runs the launch check of its step with its own label.
#pragma once

#include <cstdint>

#include "frame/platform.h"
#include "sampling/selection/selection_records.h"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {

// The moment kernel counts the row's unmasked entries (fewer than 2^31) into the high half of the
// sum_wd word, beside S in its low half. Every other word of the control area has its own writer
// (the radix rounds leave their narrowing digit in narrow_digit before the moments are summed);
// this half has none but the moment kernel, and the control-area clear of each attempt zeroes it.
constexpr int kLiveCountWord = ws_word::sum_wd;
__host__ __device__ inline unsigned int* live_count_of(sel_word* ws) {
  return reinterpret_cast<unsigned int*>(ws + kLiveCountWord) + 1;
}
// The count in the word as an 8-byte read gives it.
__host__ __device__ inline unsigned int live_count_in(sel_word word) {
  return static_cast<unsigned int>(word >> 32);
}

// weights[j] = 2^((v_j - v_0) * log2 e) for the count sorted keys.
void enqueue_exp_window(const sel_word* keys, float* weights, int count, cudaStream_t stream);

// The row's largest order code into max_code; then the total T, or T with S, sum d, sum d^2 and
// the unmasked count, added into the control words of ws (cleared by the caller).
void enqueue_expmax(const float* x, sel_word* ws, int n, float scale, PenCtx pen,
                    cudaStream_t stream);
void enqueue_exptotal(const float* x, sel_word* ws, int n, float scale, PenCtx pen,
                      cudaStream_t stream);
void enqueue_mass_stats(const float* x, sel_word* ws, int n, float scale, PenCtx pen,
                        cudaStream_t stream);

// Tails over the w sorted keys and their weights (w <= n). Each writes the drawn vocabulary index
// into the token word, or leaves it and stores the window's mass into ws's covered word when the
// kept set may reach past the window.
void enqueue_topk_tail(const sel_word* keys, const float* weights, std::int32_t* token, int k,
                       std::uint64_t seed, cudaStream_t stream);
// kept (may be null) receives the kept count after the token.
void enqueue_topp_tail(const sel_word* keys, const float* weights, sel_word* ws, int w, int n,
                       float p, std::uint64_t seed, std::int32_t* token, std::int32_t* kept,
                       cudaStream_t stream);
void enqueue_minp_tail(const sel_word* keys, const float* weights, sel_word* ws,
                       std::int32_t* token, int w, int n, float min_p, std::uint64_t seed,
                       cudaStream_t stream);
void enqueue_topa_tail(const sel_word* keys, const float* weights, sel_word* ws,
                       std::int32_t* token, int w, int n, float top_a, std::uint64_t seed,
                       cudaStream_t stream);
// Also stores the updated mu into the covered word after a draw.
void enqueue_mirostat_tail(const sel_word* keys, const float* weights, sel_word* ws,
                           std::int32_t* token, int w, int n, float mu, float tau, float eta,
                           std::uint64_t seed, cudaStream_t stream);
void enqueue_nsigma_tail(const sel_word* keys, const float* weights, sel_word* ws,
                         std::int32_t* token, int w, int n, float nsigma, std::uint64_t seed,
                         cudaStream_t stream);
void enqueue_eta_tail(const sel_word* keys, const float* weights, sel_word* ws,
                      std::int32_t* token, int w, int n, float eta, std::uint64_t seed,
                      cudaStream_t stream);
void enqueue_typical_tail(const sel_word* keys, const float* weights, sel_word* ws,
                          std::int32_t* token, int w, int n, float typical, std::uint64_t seed,
                          cudaStream_t stream);
void enqueue_tfs_tail(const sel_word* keys, const float* weights, sel_word* ws,
                      std::int32_t* token, int w, int n, float z, std::uint64_t seed,
                      cudaStream_t stream);
void enqueue_xtc_tail(const sel_word* keys, const float* weights, sel_word* ws,
                      std::int32_t* token, int w, int n, int top_n, float probability,
                      std::uint64_t seed, cudaStream_t stream);

}  // namespace quandrel
