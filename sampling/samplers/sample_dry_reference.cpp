// DRY ("don't repeat yourself"): penalise every token that followed an earlier occurrence of the
// history's last run of ids, then sample min-p with 1e-9.
#include <algorithm>
#include <stdexcept>

#include "sampling/samplers/reference_frame.h"
#include "sampling/samplers/sampler_reference.h"

namespace quandrel {
namespace {

constexpr std::int64_t dry_window = 64;  // only the last 64 ids of a history are matched
constexpr float dry_min_p = 1e-9f;

}  // namespace

std::vector<float> apply_dry_penalty(const float* row, std::int32_t n, const std::int64_t* history,
                                     std::int64_t m, std::int32_t allowed_length,
                                     float multiplier) {
  std::vector<float> out(row, row + std::max<std::int32_t>(n, 0));
  if (m <= 0) return out;
  const std::int64_t end = std::min(m, dry_window);
  const std::int64_t* win = history + (m - end);
  std::vector<std::int32_t> exponent(out.size(), 0);
  // Runs are at least one id long whatever a direct caller passes, so no read leaves the window.
  for (std::int64_t len = std::max<std::int64_t>(allowed_length, 1); len < end; ++len) {
    for (std::int64_t j = len; j < end; ++j) {
      // The len ids just before position j repeat the window's last len ids.
      if (!std::equal(win + (j - len), win + j, win + (end - len))) continue;
      const std::int64_t follower = win[j];
      if (follower < 0 || follower >= n) continue;  // names no logit of this row
      std::int32_t& e = exponent[static_cast<std::size_t>(follower)];
      e = std::max(e, static_cast<std::int32_t>(len - allowed_length + 1));
    }
  }
  for (std::size_t v = 0; v < out.size(); ++v) {
    if (exponent[v] <= 0) continue;
    float factor = 1.0f;
    for (std::int32_t i = 0; i < exponent[v]; ++i) factor = factor * multiplier;
    const float x = out[v];
    // A zero stays zero: multiplier^e may overflow to +inf, and inf * 0 is NaN.
    if (x > 0.0f) {
      out[v] = x / factor;
    } else if (x != 0.0f) {
      out[v] = factor * x;
    }
  }
  return out;
}

std::int64_t sample_dry_reference(const std::vector<float>& logits,
                                  const std::vector<std::int64_t>& token_ids,
                                  std::int32_t allowed_length, float multiplier, float t,
                                  std::uint64_t seed) {
  check_not_empty(logits.size());
  check_dry_arguments(allowed_length, multiplier);
  check_temperature(t);
  const std::int64_t n = static_cast<std::int64_t>(logits.size());
  for (const std::int64_t id : token_ids) {
    if (id < 0 || id >= n) throw std::invalid_argument("token_ids values must be in [0, vocab)");
  }
  const std::vector<float> penalised =
      apply_dry_penalty(logits.data(), static_cast<std::int32_t>(n), token_ids.data(),
                        static_cast<std::int64_t>(token_ids.size()), allowed_length, multiplier);
  return sample_minp_reference(penalised, dry_min_p, t, seed);
}

}  // namespace quandrel
