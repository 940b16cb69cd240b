// Mirostat: the tokens whose weight is at least 2^-mu times the total, then the mu update from the
// surprise of the drawn token, all in float32.
#include <cmath>
#include <stdexcept>

#include "sampling/samplers/reference_frame.h"
#include "sampling/samplers/sampler_reference.h"
#include "sampling/selection/uniform_draw.h"

namespace quandrel {

mirostat_result sample_mirostat_reference(const std::vector<float>& logits, float mu, float tau,
                                          float eta, float t, std::uint64_t seed) {
  check_not_empty(logits.size());
  check_mirostat_rates(tau, eta);
  check_finite_mu(mu);
  check_temperature(t);
  const ordered_row row(logits, t);
  const std::size_t n = row.size();
  std::vector<float> weights(n);
  for (std::size_t j = 0; j < n; ++j) weights[j] = row.weight(j);
  const auto weight_at = [&weights](std::size_t j) { return weights[j]; };
  const float total = kept_mass(0, n, weight_at);
  const float threshold = std::exp2(-mu) * total;
  std::size_t kept = 0;
  float mass = 0.0f;
  for (; kept < n && weights[kept] >= threshold; ++kept) mass = mass + weights[kept];
  if (kept == 0) {
    kept = 1;
    mass = weights[0];
  }
  const std::size_t drawn = walk_to_target(0, kept, mass, splitmix_uniform(seed), weight_at);
  const float surprise = std::log2(total) - std::log2(weights[drawn]);
  return {row.token(drawn), mu - (surprise - tau) * eta};
}

}  // namespace quandrel
