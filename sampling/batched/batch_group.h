// The layout of a group of at most 32 rows in the selection workspace, recomputed at every attempt
// from the shared window, and the growth rule that sizes the next window from what each undecided
// row reports. Host arithmetic only, so that both are testable without a device.
#pragma once

#include <cstdint>

#include "sampling/batched/batched_kernels.h"

namespace quandrel {

constexpr int kGroupRows = 32;

// One attempt's geometry: row r's slice (its control area, candidates and two sort buffers of cap
// keys) at ws + r * stride; `between` words follow the slices (the decode step's bitmaps, ids and
// offsets); then the per-row arrays: seeds, tokens, covered, totals, active, sums_wd, sums_d and
// sums_d2, and last the count of unmasked entries of each row.
struct GroupLayout {
  int rows;
  long long window;
  long long cap;
  long long stride;
  long long half;  // words holding `rows` 32-bit values
  long long between;

  long long slice_words() const { return rows * stride; }
  long long arrays_word() const { return slice_words() + between; }
  // Words beyond the control area that the selection workspace must hold.
  std::uint64_t request() const {
    return static_cast<std::uint64_t>(arrays_word() + 4LL * (rows + half) + rows);
  }
  GroupArrays arrays(sel_word* ws) const;
};

// Raises the workspace allocation failure for a window whose sort buffers the kernels' 32-bit
// sizes cannot address (cap above 2^30).
GroupLayout group_layout(int rows, long long window, long long between);

// Blocks per row of the row-wide kernels: clamp(ceil(n / 1024), 1, 1024).
int group_blocks_per_row(int n);

// What an undecided row reported after an attempt, widened to float64.
struct RowReport {
  double total;    // T
  double covered;  // C
  double sum_wd;   // S (eta)
  double sum_d;    // (n-sigma)
  double sum_d2;
  double live;  // unmasked entries (n-sigma)
};

// The target count of the row's next window (float64, at least 8 * window), by the growth rule of
// its strategy; the group's next window is next_window (samplers layer) of the largest target, so a
// target that is not finite or reaches n gives the whole row.
double row_target(batch_mode mode, const RowReport& r, double param, int window, int n);

}  // namespace quandrel
