// The target of an undecided row's next window: each strategy's estimate, and the estimates that a
// float64 cannot turn into a count (NaN, infinite, beyond 2^63) demanding the whole row instead of
// vanishing in the group's maximum or converting to the most negative integer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sampling/batched/batch_group.h"
#include "sampling/samplers/window_growth.h"

namespace quandrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct TargetCase {
  const char* what;
  batch_mode mode;
  RowReport report;  // T, C, S, sum d, sum d^2, unmasked entries
  double param;
  int window;
  double target;
};

TEST(GroupGrowth, RowTargets) {
  const int n = 1 << 20;
  const std::vector<TargetCase> cases = {
      // top-p: E = p T, scaled by w / C once the window's mass C is below it; ceil(E) + 1
      {"topp scaled", batch_mode::topp, {1e4, 100, 0, 0, 0}, 0.5, 64, 3201},
      {"topp within", batch_mode::topp, {1e4, 9500, 0, 0, 0}, 0.9, 64, 9001},
      {"topp floor of 8 w", batch_mode::topp, {100, 95, 0, 0, 0}, 0.9, 64, 512},
      // min-p: w + ceil((T - C) / min_p) + 1
      {"minp", batch_mode::minp, {1000, 400, 0, 0, 0}, 0.5, 64, 64 + 1200 + 1},
      {"minp all covered", batch_mode::minp, {10, 10, 0, 0, 0}, 0.5, 64, 512},
      {"minp no total", batch_mode::minp, {0, 0, 0, 0, 0}, 0.5, 64, 512},
      {"minp NaN total", batch_mode::minp, {kNaN, 0, 0, 0, 0}, 0.5, 64, 512},
      // top-a: threshold top_a / T
      {"topa", batch_mode::topa, {64, 2, 0, 0, 0}, 0.5, 64, 64 + 7936 + 1},
      // eta: min(1, exp(-(ln T - S / T))) eta T, a NaN exponential counting as 1
      {"eta", batch_mode::eta, {2, 1, 2 * std::log(2.0), 0, 0}, 1.0 / 1024, 64, 64 + 512 + 1},
      {"eta clipped at 1",
       batch_mode::eta,
       {2, 1, 4 * std::log(2.0), 0, 0},
       1.0 / 1024,
       64,
       64 + 512 + 1},
      {"eta NaN exponential", batch_mode::eta, {4, 2, kNaN, 0, 0}, 1.0 / 1024, 64, 64 + 512 + 1},
      // n-sigma: exp(mean - nsigma sd) over the row's unmasked entries; a negative variance
      // counts as 0
      {"nsigma equal row", batch_mode::nsigma, {1024, 8, 0, 0, 0, 1024}, 2.0, 64, 64 + 1016 + 1},
      {"nsigma negative variance",
       batch_mode::nsigma,
       {1024, 8, 0, 0, -5, 1024},
       1.0,
       64,
       64 + 1016 + 1},
      {"nsigma",
       batch_mode::nsigma,
       {1024, 8, 0, 0, 4096.0 * 4, 4096},
       0.5,
       64,
       64 + std::ceil(1016 / std::exp(-1.0)) + 1},
      // typical and tail-free read nothing back
      {"typical", batch_mode::typical, {kNaN, kNaN, kNaN, kNaN, kNaN}, 0.5, 1024, 8192},
      {"tfs", batch_mode::tfs, {0, 0, 0, 0, 0}, 0.5, 8192, 65536},
  };
  for (const TargetCase& c : cases) {
    EXPECT_EQ(row_target(c.mode, c.report, c.param, c.window, n), c.target) << c.what;
  }
}

// Every such row makes the group's next window the whole row, whatever the other rows demand.
TEST(GroupGrowth, EstimatesWithoutACountDemandTheWholeRow) {
  const int n = 1 << 20;
  const std::vector<TargetCase> cases = {
      {"topp NaN total", batch_mode::topp, {kNaN, 1, 0, 0, 0}, 0.9, 1024, 0},
      {"topp infinite total", batch_mode::topp, {kInf, 1, 0, 0, 0}, 0.9, 1024, 0},
      {"topp beyond 2^63", batch_mode::topp, {1e30, 1e-30, 0, 0, 0}, 0.9, 1024, 0},
      {"minp beyond 2^63", batch_mode::minp, {1e30, 0, 0, 0, 0}, 1e-9, 1024, 0},
      {"minp tiny threshold", batch_mode::minp, {10, 4, 0, 0, 0}, 1e-320, 1024, 0},
      {"topa infinite total", batch_mode::topa, {kInf, 2, 0, 0, 0}, 0.5, 1024, 0},
      {"eta infinite total", batch_mode::eta, {kInf, 1, 1, 0, 0}, 0.5, 1024, 0},
      {"nsigma underflowing threshold",
       batch_mode::nsigma,
       {10, 1, 0, -1e6 * n, 0, 1.0 * n},
       1.0,
       1024,
       0},
  };
  for (const TargetCase& c : cases) {
    const double target = row_target(c.mode, c.report, c.param, c.window, n);
    const double group = std::max(8.0 * c.window, target);
    EXPECT_EQ(next_window(group, n), n) << c.what << " target " << target;
  }
}

}  // namespace
}  // namespace quandrel
