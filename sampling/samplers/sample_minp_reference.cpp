// Min-p: the tokens whose weight relative to the top is at least min_p (a NaN weight is kept).
#include "sampling/samplers/reference_frame.h"
#include "sampling/samplers/sampler_reference.h"

namespace quandrel {

std::int64_t sample_minp_reference(const std::vector<float>& logits, float min_p, float t,
                                   std::uint64_t seed) {
  check_not_empty(logits.size());
  check_open_unit(min_p, "min_p must be in (0, 1]");
  check_temperature(t);
  const ordered_row row(logits, t);
  std::size_t kept = 0;
  float mass = 0.0f;
  for (; kept < row.size(); ++kept) {
    const float w = row.weight(kept);
    if (min_p > w) break;
    mass = mass + w;
  }
  // w_0 is 1 or NaN, both kept; the guard only keeps the draw inside the row.
  if (kept == 0) kept = 1;
  return draw_from_prefix(row, kept, mass, seed);
}

}  // namespace quandrel
