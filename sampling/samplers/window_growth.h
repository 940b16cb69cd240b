// Host arithmetic of the growing candidate window, in float64 with float32 inputs widened. A
// strategy's rule gives a target count; the next window is the smallest power of two that reaches
// it, capped at the row. A target that is not finite or reaches the row gives the whole row, so no
// estimate is ever converted outside the integers. An estimate that is no number (a NaN total or
// threshold) gives the whole row too, as the infinite one does.
#pragma once

namespace quandrel {

// The first window: min(n, 1024).
int first_window(int n);

// The window after a target count (at least 8 w by every rule).
int next_window(double target, int n);

// Threshold strategies: the kept entries left outside the window number at most (T - C) / q, q the
// weight threshold; max(8 w, w + ceil((T - C) / q) + 1), the ceiling term 0 unless T > 0 and
// T - C > 0.
double threshold_growth_target(int w, double total, double covered, double threshold);

// Top-p: E = T p, or (w p) T / C when 0 < C < T p; max(8 w, ceil(E) + 1).
double nucleus_growth_target(int w, double total, double covered, double p);

// Typical and tail-free read nothing back: min(8 w, n).
int fixed_growth_window(int w, int n);

}  // namespace quandrel
