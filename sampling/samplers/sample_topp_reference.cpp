// Top-p (nucleus): the shortest prefix whose running float32 sum reaches p times the total weight;
// the crossing token is kept.
#include "sampling/samplers/reference_frame.h"
#include "sampling/samplers/sampler_reference.h"

namespace quandrel {

std::int64_t sample_topp_reference(const std::vector<float>& logits, float p, float t,
                                   std::uint64_t seed) {
  check_not_empty(logits.size());
  check_open_unit(p, "p must be in (0, 1]");
  check_temperature(t);
  const ordered_row row(logits, t);
  const std::size_t n = row.size();
  const float total = kept_mass(0, n, [&row](std::size_t j) { return row.weight(j); });
  const float nucleus = total * p;
  // No prefix reaching the nucleus (non-finite weights only): the whole row with target 0.
  std::size_t kept = n;
  float mass = 0.0f;
  float running = 0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    running = running + row.weight(j);
    if (running >= nucleus) {
      kept = j + 1;
      mass = running;
      break;
    }
  }
  return draw_from_prefix(row, kept, mass, seed);
}

}  // namespace quandrel
