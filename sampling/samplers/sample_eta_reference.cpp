// Eta: the tokens whose probability is at least eta * min(1, e^-H), H the entropy of the row, all
// in double precision.
#include <cmath>

#include "sampling/samplers/reference_frame.h"
#include "sampling/samplers/sampler_reference.h"

namespace quandrel {

std::int64_t sample_eta_reference(const std::vector<float>& logits, float eta, float t,
                                  std::uint64_t seed) {
  check_not_empty(logits.size());
  check_open_unit(eta, "eta must be in (0, 1]");
  check_temperature(t);
  const ordered_row row(logits, t);
  const entropy_sums sums = entropy_sums_of(row);
  const double entropy = std::log(sums.weight) - sums.weighted / sums.weight;
  const double threshold = std::fmin(1.0, std::exp(-entropy)) * static_cast<double>(eta);
  std::size_t kept = 0;
  float mass = 0.0f;
  for (; kept < row.size(); ++kept) {
    const float w = row.weight(kept);
    if (threshold > static_cast<double>(w) / sums.weight) break;
    mass = mass + w;
  }
  if (kept == 0) return draw_from_prefix(row, 1, 0.0f, seed);
  return draw_from_prefix(row, kept, mass, seed);
}

}  // namespace quandrel
