// Top-k: the k best tokens (all of them when k >= n).
#include <algorithm>
#include <stdexcept>

#include "sampling/samplers/reference_frame.h"
#include "sampling/samplers/sampler_reference.h"

namespace quandrel {

std::int64_t sample_topk_reference(const std::vector<float>& logits, std::int32_t k, float t,
                                   std::uint64_t seed) {
  check_not_empty(logits.size());
  check_top_k(k);
  check_temperature(t);
  const ordered_row row(logits, t);
  const std::size_t kept = std::min(static_cast<std::size_t>(k), row.size());
  const float mass = kept_mass(0, kept, [&row](std::size_t j) { return row.weight(j); });
  return draw_from_prefix(row, kept, mass, seed);
}

}  // namespace quandrel
