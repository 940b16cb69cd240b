/*
 * Orders a row's logits once, then reads weights through that order to sum them or to draw a token
 * from a kept prefix.
 */
#include "sampling/samplers/reference_frame.h"

#include "sampling/selection/uniform_draw.h"

namespace quandrel {

// Members initialise in declaration order, and top_ must be last because scaled(0) reads the other
// three. The logits must not be empty and must outlive this object, which keeps only a pointer to
// them.
ordered_row::ordered_row(const std::vector<float>& logits, float t)
    : logits_(logits.data()),
      scale_(1.0f / t),
      order_(order_tokens(logits.data(), logits.size(), scale_)),
      top_(scaled(0)) {}

entropy_sums entropy_sums_of(const ordered_row& row) {
  const double top = static_cast<double>(row.top());
  entropy_sums sums{0.0, 0.0};
  for (std::size_t j = 0; j < row.size(); ++j) {
    const float w = row.weight(j);
    if (w == 0.0f) continue;
    sums.weight += static_cast<double>(w);
    sums.weighted += (static_cast<double>(row.scaled(j)) - top) * static_cast<double>(w);
  }
  return sums;
}

std::int64_t draw_from_prefix(const ordered_row& row, std::size_t kept, float mass,
                              std::uint64_t seed) {
  const float u = splitmix_uniform(seed);
  // With weights 1, 0.5 and 0.25, mass 1.75 and u = 0.8, the target is 1.4 and the running sum
  // reaches it at position 1.
  const std::size_t j =
      walk_to_target(0, kept, mass, u, [&row](std::size_t i) { return row.weight(i); });
  return row.token(j);
}

}  // namespace quandrel
