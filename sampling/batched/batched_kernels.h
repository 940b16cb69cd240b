// Host-side launches of the batched sampling kernels and of the decode step's penalty bitmaps, one
// per kernel with its launch configuration. They only enqueue; the engine checks each step with its
// own label.
#pragma once

#include <cstdint>

#include "frame/platform.h"
#include "sampling/selection/selection_records.h"

namespace quandrel {

// The per-row arrays of a group (device addresses, one entry per row).
struct GroupArrays {
  std::uint64_t* seeds;
  std::int64_t* tokens;  // the drawn token, or -1
  float* covered;        // the mass a tail saw when its window did not decide the row
  float* totals;         // the row's total mass relative to its maximum
  std::int32_t* active;  // 1 while the row still needs a token
  float* sums_wd;
  double* sums_d;
  double* sums_d2;
  unsigned long long* live;  // the row's unmasked entries (n-sigma's statistics count only these)
};

// A group's rows, their workspace slices and the blocks per row of the row-wide kernels.
struct GroupRows {
  const float* x;
  sel_word* ws;
  long long stride;
  int rows;
  int n;
  int bpr;
};

// Tokens of the active rows become -1, their masses and sums 0 (one block).
void enqueue_batch_preset(const GroupArrays& a, int rows, cudaStream_t stream);

void enqueue_expmax_b(const GroupRows& g, float scale, const GroupArrays& a, PenCtxB pen,
                      cudaStream_t stream);
void enqueue_exptotal_b(const GroupRows& g, float scale, const GroupArrays& a, PenCtxB pen,
                        cudaStream_t stream);
void enqueue_mass_stats_b(const GroupRows& g, float scale, const GroupArrays& a,
                          cudaStream_t stream);
// Weights of each active row's `count` sorted window keys (at word sorted_off of its slice) into
// the float32 buffer at word weights_off of its slice.
void enqueue_exp_window_b(const GroupRows& g, int sorted_off, int weights_off, int count,
                          const GroupArrays& a, cudaStream_t stream);

// The tails: one 32-thread block per row over its sorted window of w keys and their weights.
enum class batch_mode : std::int32_t {
  topp = 0,
  minp = 1,
  eta = 2,
  typical = 3,
  topa = 4,
  nsigma = 5,
  tfs = 6,
  xtc = 7,
};
void enqueue_batch_tail(batch_mode mode, const GroupRows& g, int sorted_off, int weights_off, int w,
                        float param, int top_n, const GroupArrays& a, cudaStream_t stream);
void enqueue_topk_tail_b(const GroupRows& g, int sorted_off, int weights_off, int k,
                         const GroupArrays& a, cudaStream_t stream);

// Bit id of bitmap[id / 64] for each of the m ids in [0, n); grid (m + 255) / 256.
void enqueue_penalty_bitmap(const std::int64_t* ids, int m, int n, sel_word* bitmap,
                            cudaStream_t stream);
// The same per row of a group: the ids of row r are ids[offs[r] .. offs[r + 1]) and set bits of
// bitmaps + r * words_per_row; total = offs[rows] ids.
void enqueue_penalty_bitmap_b(const std::int64_t* ids, const std::int32_t* offs, int rows,
                              int words_per_row, int total, sel_word* bitmaps, cudaStream_t stream);

}  // namespace quandrel
