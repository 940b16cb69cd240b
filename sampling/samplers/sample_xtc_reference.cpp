// XTC (exclude top choices): with probability `probability` the top_n best tokens are skipped and
// the rest are drawn from, weights still relative to the overall top. The skip never passes the
// last token of positive weight: skipping into the masked (-inf) tail would leave nothing to draw
// and return a masked token.
#include <algorithm>
#include <stdexcept>

#include "sampling/samplers/reference_frame.h"
#include "sampling/samplers/sampler_reference.h"
#include "sampling/selection/uniform_draw.h"

namespace quandrel {

// The character codes of X, T and C and a zero byte: the trigger draws from seed ^ xtc_tag.
constexpr std::uint64_t xtc_tag = 0x58544300ull;

std::int64_t sample_xtc_reference(const std::vector<float>& logits, std::int32_t top_n,
                                  float probability, float t, std::uint64_t seed) {
  check_not_empty(logits.size());
  check_xtc_rules(top_n, probability);
  check_temperature(t);
  const ordered_row row(logits, t);
  const std::size_t n = row.size();
  const auto weight_at = [&row](std::size_t j) { return row.weight(j); };
  std::size_t skip = 0;
  if (probability > splitmix_uniform(seed ^ xtc_tag)) {
    skip = std::min(n - 1, static_cast<std::size_t>(top_n));
    std::size_t last_positive = skip;
    while (last_positive > 0 && !(weight_at(last_positive) > 0.0f)) --last_positive;
    if (weight_at(last_positive) > 0.0f) skip = last_positive;
  }
  const float mass = kept_mass(skip, n, weight_at);
  return row.token(walk_to_target(skip, n, mass, splitmix_uniform(seed), weight_at));
}

}  // namespace quandrel
