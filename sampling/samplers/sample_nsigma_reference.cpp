// N-sigma: the tokens whose scaled logit is at least the mean of the scaled logits minus nsigma
// population standard deviations, in double precision. Masked tokens (a -inf scaled logit under a
// finite top) take no place in the statistics: mean and deviation are taken over the other tokens,
// where a -inf would make both NaN.
#include <cmath>
#include <stdexcept>

#include "sampling/samplers/reference_frame.h"
#include "sampling/samplers/sampler_reference.h"

namespace quandrel {

std::int64_t sample_nsigma_reference(const std::vector<float>& logits, float nsigma, float t,
                                     std::uint64_t seed) {
  check_not_empty(logits.size());
  check_positive(nsigma, "nsigma must be > 0");
  check_temperature(t);
  const ordered_row row(logits, t);
  const double top = static_cast<double>(row.top());
  double sum = 0.0;
  double sum_sq = 0.0;
  double count = 0.0;
  for (std::size_t j = 0; j < row.size(); ++j) {
    const double d = static_cast<double>(row.scaled(j)) - top;
    if (d == -INFINITY) continue;
    sum += d;
    sum_sq += d * d;
    count += 1.0;
  }
  const double mean = sum / count;
  const double variance = std::fmax(sum_sq / count - mean * mean, 0.0);
  const double threshold = (top + mean) - std::sqrt(variance) * static_cast<double>(nsigma);
  std::size_t kept = 0;
  float mass = 0.0f;
  for (; kept < row.size(); ++kept) {
    if (threshold > static_cast<double>(row.scaled(kept))) break;
    mass = mass + row.weight(kept);
  }
  if (kept == 0) return draw_from_prefix(row, 1, 0.0f, seed);
  return draw_from_prefix(row, kept, mass, seed);
}

}  // namespace quandrel
