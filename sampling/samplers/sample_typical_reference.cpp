// Typical: an interval of positions around the token whose surprise lies closest to the row's
// entropy, grown towards the closer neighbour until it holds `typical` of the mass, in double
// precision. A missing neighbour counts as infinitely far, so the interval never leaves the row.
#include <cmath>

#include "sampling/samplers/reference_frame.h"
#include "sampling/samplers/sampler_reference.h"
#include "sampling/selection/uniform_draw.h"

namespace quandrel {

std::int64_t sample_typical_reference(const std::vector<float>& logits, float typical, float t,
                                      std::uint64_t seed) {
  check_not_empty(logits.size());
  check_open_unit(typical, "typical must be in (0, 1]");
  check_temperature(t);
  const ordered_row row(logits, t);
  const std::size_t n = row.size();
  const entropy_sums sums = entropy_sums_of(row);
  const double entropy = sums.weighted / sums.weight;
  const double top = static_cast<double>(row.top());
  const auto deviation = [&](std::size_t j) {
    return std::fabs((static_cast<double>(row.scaled(j)) - top) - entropy);
  };
  const auto weight = [&row](std::size_t j) { return static_cast<double>(row.weight(j)); };

  std::size_t start = 0;
  double best = deviation(0);
  for (std::size_t j = 1; j < n; ++j) {
    const double d = deviation(j);
    if (d < best) {
      best = d;
      start = j;
    }
  }
  std::size_t left = start;
  std::size_t right = start;
  double mass = weight(start);
  const double wanted = static_cast<double>(typical) * sums.weight;
  while (wanted > mass) {
    const bool left_missing = left == 0;
    const bool right_missing = right == n - 1;
    if (left_missing && right_missing) break;
    bool grow_right;
    if (left_missing) {
      grow_right = true;
    } else if (right_missing) {
      grow_right = false;
    } else {
      const double dl = deviation(left - 1);
      const double dr = deviation(right + 1);
      grow_right = dr < dl || std::isnan(dl) || std::isnan(dr);  // a tie grows to the left
    }
    if (grow_right) {
      ++right;
      mass += weight(right);
    } else {
      --left;
      mass += weight(left);
    }
  }

  // The walk's sum can differ from `mass` in the last bits (that was added in growth order).
  const double target = static_cast<double>(splitmix_uniform(seed)) * mass;
  double acc = 0.0;
  for (std::size_t j = left; j <= right; ++j) {
    acc += weight(j);
    if (acc >= target) return row.token(j);
  }
  return row.token(right);
}

}  // namespace quandrel
