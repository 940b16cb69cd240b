#include "sampling/samplers/window_growth.h"

#include <algorithm>
#include <cmath>

namespace quandrel {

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
  return std::max(8.0 * w, count + 1.0);
}

double nucleus_growth_target(int w, double total, double covered, double p) {
  double estimate = total * p;
  if (covered > 0.0 && total * p > covered) estimate = (w * p) * total / covered;
  return std::max(8.0 * w, std::ceil(estimate) + 1.0);
}

int fixed_growth_window(int w, int n) {
  const long long grown = 8LL * w;
  return grown < n ? static_cast<int>(grown) : n;
}

}  // namespace quandrel
