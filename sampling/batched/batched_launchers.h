// Host launchers of the batched samplers: validate on the float32 values, split the batch into
// groups of 32 rows and run the engine on each group in turn. Row r of logits[rows][n] is sampled
// with seed seeds[r] (its 64-bit pattern); they wait for the stream and return final tokens.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/platform.h"
#include "sampling/batched/batched_kernels.h"

namespace quandrel {

// The strategies with one float32 parameter (top-p, min-p, eta, typical, top-a, n-sigma,
// tail-free).
std::vector<std::int64_t> launch_sample_batched(batch_mode mode, const float* logits, int rows,
                                                int n, float param, float t,
                                                const std::vector<std::int64_t>& seeds,
                                                cudaStream_t stream);

std::vector<std::int64_t> launch_sample_xtc_batched(const float* logits, int rows, int n, int top_n,
                                                    float probability, float t,
                                                    const std::vector<std::int64_t>& seeds,
                                                    cudaStream_t stream);

std::vector<std::int64_t> launch_sample_topk_batched(const float* logits, int rows, int n, int k,
                                                     float t,
                                                     const std::vector<std::int64_t>& seeds,
                                                     cudaStream_t stream);

inline std::vector<std::int64_t> launch_sample_topp_batched(const float* logits, int rows, int n,
                                                            float p, float t,
                                                            const std::vector<std::int64_t>& seeds,
                                                            cudaStream_t stream) {
  return launch_sample_batched(batch_mode::topp, logits, rows, n, p, t, seeds, stream);
}

inline std::vector<std::int64_t> launch_sample_minp_batched(const float* logits, int rows, int n,
                                                            float min_p, float t,
                                                            const std::vector<std::int64_t>& seeds,
                                                            cudaStream_t stream) {
  return launch_sample_batched(batch_mode::minp, logits, rows, n, min_p, t, seeds, stream);
}

// The parameter's name and its rule text for a one-parameter strategy ("p", "p must be in (0, 1]").
struct batched_parameter {
  const char* name;
  const char* message;
  bool unit_interval;  // (0, 1]; otherwise > 0
};
const batched_parameter& parameter_of(batch_mode mode);

// The rule of `mode`'s parameter on a value (float32 values widen exactly).
void check_batched_parameter(batch_mode mode, double value);
void check_xtc_parameters(int top_n, double probability);

}  // namespace quandrel
