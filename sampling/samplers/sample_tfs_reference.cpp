// Tail-free: normalised probabilities, their absolute second differences, and the prefix before
// the first difference that falls below (1 - z) times the largest.
#include <cmath>

#include "sampling/samplers/reference_frame.h"
#include "sampling/samplers/sampler_reference.h"
#include "sampling/selection/uniform_draw.h"

namespace quandrel {

// Works on the full row of weights: normalises them in double precision, measures the bend at each
// inner token, then draws from the kept prefix by walking the float32 weights.
std::int64_t sample_tfs_reference(const std::vector<float>& logits, float z, float t,
                                  std::uint64_t seed) {
  check_not_empty(logits.size());
  check_open_unit(z, "z must be in (0, 1]");
  check_temperature(t);
  const ordered_row row(logits, t);
  const std::size_t n = row.size();
  std::vector<float> weights(n);
  double total = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    weights[j] = row.weight(j);
    total += static_cast<double>(weights[j]);
  }
  // Stays n, so the whole row is kept, when there are fewer than three tokens, no positive
  // curvature, or no curvature below the threshold.
  std::size_t kept = n;
  if (n >= 3) {
    std::vector<float> probs(n);
    for (std::size_t j = 0; j < n; ++j) {
      probs[j] = static_cast<float>(static_cast<double>(weights[j]) / total);
    }
    std::vector<float> curvature(n - 2);
    float largest = 0.0f;
    for (std::size_t j = 0; j + 2 < n; ++j) {
      const float doubled = probs[j + 1] + probs[j + 1];
      curvature[j] = std::fabs(doubled - probs[j] - probs[j + 2]);
      if (curvature[j] > largest) largest = curvature[j];  // a NaN never becomes the largest
    }
    if (largest > 0.0f) {
      // With z = 1 the threshold is 0, which no absolute value falls below, so nothing is cut.
      const float threshold =
          static_cast<float>((1.0 - static_cast<double>(z)) * static_cast<double>(largest));
      for (std::size_t j = 0; j + 2 < n; ++j) {
        if (curvature[j] < threshold) {
          // curvature[j] is centred on token j + 1, the last one kept, so a cut leaves at least
          // two tokens. Probabilities 0.5, 0.3, 0.1, 0.1 give curvatures of about 0 and 0.2; z =
          // 0.5 sets the threshold to 0.1, so j = 0 cuts and two tokens stay.
          kept = j + 2;
          break;
        }
      }
    }
  }
  const auto weight_at = [&weights](std::size_t j) { return weights[j]; };
  const float mass = kept_mass(0, kept, weight_at);
  return row.token(walk_to_target(0, kept, mass, splitmix_uniform(seed), weight_at));
}

}  // namespace quandrel
