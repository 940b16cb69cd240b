#include "sampling/samplers/window_growth.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quandrel {

namespace {

// max(8 w, count), except that a count which is no number (NaN, infinite) stays one: std::max would
// drop a NaN in favour of 8 w, and next_window gives the whole row for it.
double at_least_eight_windows(int w, double count) {
  if (!std::isfinite(count)) return std::numeric_limits<double>::infinity();
  return std::max(8.0 * w, count);
}

}  // namespace

int first_window(int n) { return n < 1024 ? n : 1024; }

int next_window(double target, int n) {
  if (!std::isfinite(target) || target >= static_cast<double>(n)) return n;
  const long long wanted = static_cast<long long>(target);
  long long w = 1;
  while (w < wanted) w *= 2;
  return w < n ? static_cast<int>(w) : n;
}

double threshold_growth_target(int w, double total, double covered, double threshold) {
  double count = w;
  if (total > 0.0 && total - covered > 0.0) count = w + std::ceil((total - covered) / threshold);
  return at_least_eight_windows(w, count + 1.0);
}

double nucleus_growth_target(int w, double total, double covered, double p) {
  double estimate = total * p;
  if (covered > 0.0 && total * p > covered) estimate = (w * p) * total / covered;
  return at_least_eight_windows(w, std::ceil(estimate) + 1.0);
}

int fixed_growth_window(int w, int n) {
  const long long grown = 8LL * w;
  return grown < n ? static_cast<int>(grown) : n;
}

}  // namespace quandrel
