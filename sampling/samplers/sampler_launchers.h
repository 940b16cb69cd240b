// Host launchers of the single-row samplers on device addresses. Each validates its arguments
// (std::invalid_argument), runs its attempts on the stream, waits for it after every attempt and
// returns the drawn index in [0, n). Used by the staged functions (stream 0) and the raw launchers.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/platform.h"
#include "sampling/samplers/sampler_reference.h"
#include "sampling/selection/selection_records.h"

namespace quandrel {

using mirostat_draw = mirostat_result;  // the drawn token and the updated mu, as on the CPU

std::int64_t launch_sample_topk(const float* x, int n, int k, float t, std::uint64_t seed,
                                cudaStream_t stream);
std::int64_t launch_sample_topp(const float* x, int n, float p, float t, std::uint64_t seed,
                                cudaStream_t stream);
std::int64_t launch_sample_minp(const float* x, int n, float min_p, float t, std::uint64_t seed,
                                cudaStream_t stream);
std::int64_t launch_sample_topa(const float* x, int n, float top_a, float t, std::uint64_t seed,
                                cudaStream_t stream);
mirostat_draw launch_sample_mirostat(const float* x, int n, float mu, float tau, float eta,
                                     float t, std::uint64_t seed, cudaStream_t stream);
// Row i of x[rows][n] with mus[i] and seeds[i], one row after the other.
std::vector<mirostat_draw> launch_sample_mirostat_batched(const float* x, int rows, int n,
                                                          const std::vector<float>& mus, float tau,
                                                          float eta, float t,
                                                          const std::vector<std::uint64_t>& seeds,
                                                          cudaStream_t stream);
std::int64_t launch_sample_nsigma(const float* x, int n, float nsigma, float t, std::uint64_t seed,
                                  cudaStream_t stream);
std::int64_t launch_sample_eta(const float* x, int n, float eta, float t, std::uint64_t seed,
                               cudaStream_t stream);
std::int64_t launch_sample_typical(const float* x, int n, float typical, float t,
                                   std::uint64_t seed, cudaStream_t stream);
std::int64_t launch_sample_tfs(const float* x, int n, float z, float t, std::uint64_t seed,
                               cudaStream_t stream);
std::int64_t launch_sample_xtc(const float* x, int n, int top_n, float probability, float t,
                               std::uint64_t seed, cudaStream_t stream);

// The top-p window after a not-covered attempt of window w: reads T and C back (16 bytes from the
// total word of ws, after the caller's wait).
int grow_topp_window(int w, int n, float p, const sel_word* ws);

}  // namespace quandrel
