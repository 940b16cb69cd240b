/*
 * Turns a group's shared window into a memory layout, and an undecided row's report into the
 * number of candidates it should get next. cap and stride depend on the window, so pointers from
 * arrays() hold for that window only. The growth rule first reduces a strategy to an estimate or a
 * weight threshold, and answers infinity where an overflow or NaN would otherwise be lost.
 */
#include "sampling/batched/batch_group.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "frame/platform.h"
#include "sampling/samplers/window_growth.h"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {

GroupArrays GroupLayout::arrays(sel_word* ws) const {
  // Offsets count words, and each 32-bit array takes half words so that the next one starts on a
  // word. With 3 rows half is 2: covered starts at 6, sums_d at 14, live at 20, and the end at 23
  // matches request().
  sel_word* base = ws + arrays_word();
  const long long r = rows;
  const long long h = half;
  return GroupArrays{
      reinterpret_cast<std::uint64_t*>(base),
      reinterpret_cast<std::int64_t*>(base + r),
      reinterpret_cast<float*>(base + 2 * r),
      reinterpret_cast<float*>(base + 2 * r + h),
      reinterpret_cast<std::int32_t*>(base + 2 * r + 2 * h),
      reinterpret_cast<float*>(base + 2 * r + 3 * h),
      reinterpret_cast<double*>(base + 2 * r + 4 * h),
      reinterpret_cast<double*>(base + 3 * r + 4 * h),
      reinterpret_cast<unsigned long long*>(base + 4 * r + 4 * h),
  };
}

GroupLayout group_layout(int rows, long long window, long long between) {
  const long long cap = selection_cap(window);
  if (cap > (1LL << 30)) {
    throw std::runtime_error(std::string("selection workspace alloc failed: ") +
                             cudaGetErrorString(cudaErrorMemoryAllocation));
  }
  return GroupLayout{rows, window, cap, 2 * cap + ws_word::sort_a, (rows + 1) / 2, between};
}

int group_blocks_per_row(int n) {
  const long long blocks = (static_cast<long long>(n) + 1023) / 1024;
  return blocks < 1 ? 1 : (blocks > 1024 ? 1024 : static_cast<int>(blocks));
}

double row_target(batch_mode mode, const RowReport& r, double param, int window, int n) {
  const double T = r.total;
  const double C = r.covered;
  constexpr double kWholeRow = std::numeric_limits<double>::infinity();
  double mass = 0.0;  // the per-entry weight threshold of the threshold strategies
  switch (mode) {
    case batch_mode::topp: {
      // A NaN estimate would vanish in the maximum over the group's rows: it demands the row.
      double e = param * T;
      if (C > 0.0 && e > C) e = window * param * T / C;
      if (!std::isfinite(e)) return kWholeRow;
      return nucleus_growth_target(window, T, C, param);
    }
    case batch_mode::minp:
      mass = param;
      break;
    case batch_mode::eta: {
      // The factor T below turns a probability threshold into a weight. With T = 4, S = 0 and
      // param 0.5, c is 0.25 and mass is 0.5 * 0.25 * 4 = 0.5.
      double c = std::exp(-(std::log(T) - r.sum_wd / T));
      if (std::isnan(c)) c = 1.0;
      mass = std::min(1.0, c) * param * T;
      break;
    }
    case batch_mode::topa:
      // Weights are relative to the row's maximum, so the top probability is 1 / T, and param /
      // T^2 becomes param / T as a weight.
      mass = param / T;
      break;
    case batch_mode::nsigma: {
      // over the row's unmasked entries, as the single-row rule
      const double mean = r.sum_d / r.live;
      double var = r.sum_d2 / r.live - mean * mean;
      // Rounding can leave a slightly negative variance, whose square root would be NaN.
      if (!(var > 0.0)) var = 0.0;
      mass = std::exp(mean - param * std::sqrt(var));
      break;
    }
    case batch_mode::typical:
    case batch_mode::tfs:
    case batch_mode::xtc:
      return 8.0 * window;
  }
  if (T > 0.0 && T - C > 0.0 && !std::isfinite((T - C) / mass)) return kWholeRow;
  return threshold_growth_target(window, T, C, mass);
}

}  // namespace quandrel
