#include "sampling/penalties/dry_sampling.h"

#include <stdexcept>

#include "sampling/penalties/dry.h"
#include "sampling/penalties/dry_checks.h"
#include "sampling/samplers/sampler_checks.h"
#include "sampling/samplers/sampler_launchers.h"

namespace quandrel {
namespace {
constexpr float kDryMinP = 1e-9f;
}  // namespace

std::int64_t launch_sample_dry(const float* x, int n, const std::int64_t* ids, int m,
                               int allowed_length, float multiplier, float t, std::uint64_t seed,
                               cudaStream_t stream) {
  check_not_empty(n);
  if (m < 0) throw std::invalid_argument("history length must be >= 0");
  check_allowed_length(allowed_length);
  check_multiplier(multiplier);
  check_temperature(t);
  const float* scratch = enqueue_dry_rewrite(x, n, ids, m, allowed_length, multiplier, stream);
  return launch_sample_minp(scratch, n, kDryMinP, t, seed, stream);
}

}  // namespace quandrel
