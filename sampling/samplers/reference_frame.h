// The frame that every CPU reference sampler shares: the argument rules (those of every sampler
// flavour, checked on the float32 values), the ordered row with its weights, and the draw that
// walks the running float32 sum of the kept positions.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sampling/samplers/sampler_checks.h"
#include "sampling/samplers/token_order.h"

namespace quandrel {

// A row ordered by token_order: scale = 1.0f / t, position 0 holds the top token.
class ordered_row {
 public:
  ordered_row(const std::vector<float>& logits, float t);

  std::size_t size() const { return order_.size(); }
  float scale() const { return scale_; }
  float top() const { return top_; }
  float scaled(std::size_t j) const { return scale_ * logits_[order_[j]]; }
  // w_j = expf(s_j - s_top): recomputed from the logits, so every pass sees the same value.
  float weight(std::size_t j) const { return std::exp(scaled(j) - top_); }
  std::int64_t token(std::size_t j) const { return static_cast<std::int64_t>(order_[j]); }

 private:
  const float* logits_;
  float scale_;
  std::vector<std::uint32_t> order_;
  float top_;
};

// The position that a draw u in [0, 1] selects among positions [first, end) (first < end):
// target = u x mass, the first position whose running float32 sum reaches the target, else end - 1
// (only NaN sums reach nothing).
template <class WeightAt>
std::size_t walk_to_target(std::size_t first, std::size_t end, float mass, float u,
                           WeightAt weight_at) {
  const float target = u * mass;
  float acc = 0.0f;
  for (std::size_t j = first; j < end; ++j) {
    acc = acc + weight_at(j);
    if (acc >= target) return j;
  }
  return end - 1;
}

// Float32 sum of w_first .. w_(end-1), added in position order from 0.
template <class WeightAt>
float kept_mass(std::size_t first, std::size_t end, WeightAt weight_at) {
  float mass = 0.0f;
  for (std::size_t j = first; j < end; ++j) mass = mass + weight_at(j);
  return mass;
}

// The double sums of eta and typical sampling, one pass in position order: S = sum of w_j and
// E = sum of (s_j - s_top) * w_j. A zero weight (a -inf logit) adds nothing, where its product
// -inf * 0 would make E NaN.
struct entropy_sums {
  double weight;    // S
  double weighted;  // E
};
entropy_sums entropy_sums_of(const ordered_row& row);

// The common ending of the prefix strategies: one draw from the seed over the kept prefix
// 0 .. kept-1 of mass `mass`.
std::int64_t draw_from_prefix(const ordered_row& row, std::size_t kept, float mass,
                              std::uint64_t seed);

}  // namespace quandrel
