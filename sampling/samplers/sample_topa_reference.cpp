// Top-a: the tokens whose probability w_j / T is at least top_a times the squared top probability
// (1 / T)^2, compared in double precision.
#include "sampling/samplers/reference_frame.h"
#include "sampling/samplers/sampler_reference.h"

namespace quandrel {

std::int64_t sample_topa_reference(const std::vector<float>& logits, float top_a, float t,
                                   std::uint64_t seed) {
  check_not_empty(logits.size());
  check_open_unit(top_a, "top_a must be in (0, 1]");
  check_temperature(t);
  const ordered_row row(logits, t);
  double total = 0.0;
  for (std::size_t j = 0; j < row.size(); ++j) total += static_cast<double>(row.weight(j));
  const double threshold = static_cast<double>(top_a) / (total * total);
  std::size_t kept = 0;
  float mass = 0.0f;
  for (; kept < row.size(); ++kept) {
    const float w = row.weight(kept);
    if (threshold > static_cast<double>(w) / total) break;
    mass = mass + w;
  }
  if (kept == 0) return draw_from_prefix(row, 1, 0.0f, seed);  // nothing passes: the top token
  return draw_from_prefix(row, kept, mass, seed);
}

}  // namespace quandrel
