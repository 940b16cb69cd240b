// The single-row window growth: each rule's target on ordinary masses, and the estimates that are
// no count at all (a NaN total or threshold, an infinite one) taking the whole row rather than
// falling back to eight times the window.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "sampling/samplers/window_growth.h"

namespace quandrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class rule { nucleus, threshold };

struct GrowthCase {
  const char* what;
  rule kind;
  int w;
  double total;
  double covered;
  double parameter;  // p, or the per-entry weight threshold
  int next;          // the window after w, for a row of kRow entries
};

constexpr int kRow = 1 << 20;

int next_after(const GrowthCase& c) {
  const double target = c.kind == rule::nucleus
                            ? nucleus_growth_target(c.w, c.total, c.covered, c.parameter)
                            : threshold_growth_target(c.w, c.total, c.covered, c.parameter);
  return next_window(target, kRow);
}

TEST(WindowGrowth, NextWindowOfEachRule) {
  const std::vector<GrowthCase> cases = {
      // E = (w p) T / C = 1024 * 0.5 * 1e6 / 1e4 = 51200: ceil + 1 = 51201 -> 65536
      {"nucleus scaled by the window", rule::nucleus, 1024, 1e6, 1e4, 0.5, 65536},
      {"nucleus at least 8 w", rule::nucleus, 1024, 100, 99, 0.5, 8192},
      // w + ceil((T - C) / q) + 1 = 1024 + 20000 + 1 -> 32768
      {"threshold", rule::threshold, 1024, 1e4, 5e3, 0.25, 32768},
      {"threshold, window holds the mass", rule::threshold, 1024, 10, 10, 0.25, 8192},
      {"threshold, no total", rule::threshold, 1024, 0, 0, 0.25, 8192},
      // a NaN total fails T > 0: the ceiling term is 0 by the rule
      {"threshold, NaN total", rule::threshold, 1024, kNaN, 1, 0.25, 8192},
      {"threshold estimate beyond the row", rule::threshold, 8192, 1e9, 1, 1e-3, kRow},
  };
  for (const GrowthCase& c : cases) EXPECT_EQ(next_after(c), c.next) << c.what;
}

TEST(WindowGrowth, EstimatesThatAreNoCountTakeTheWholeRow) {
  const std::vector<GrowthCase> cases = {
      {"nucleus, NaN total", rule::nucleus, 1024, kNaN, 5, 0.9, kRow},
      {"nucleus, NaN total and covered", rule::nucleus, 1024, kNaN, kNaN, 0.9, kRow},
      {"nucleus, infinite total", rule::nucleus, 1024, kInf, 5, 0.9, kRow},
      {"threshold, NaN threshold", rule::threshold, 1024, 10, 5, kNaN, kRow},
      {"threshold, zero threshold", rule::threshold, 1024, 10, 5, 0.0, kRow},
      {"threshold, negative zero threshold", rule::threshold, 1024, 10, 5, -0.0, kRow},
      {"threshold, infinite total", rule::threshold, 1024, kInf, 5, 0.5, kRow},
  };
  for (const GrowthCase& c : cases) EXPECT_EQ(next_after(c), c.next) << c.what;
}

}  // namespace
}  // namespace quandrel
