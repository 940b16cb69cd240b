// The decode step: a repetition penalty on the logits of the tokens sampled so far, the float32
// reciprocal of the temperature, and a draw from the top-p nucleus, all on the device without
// writing the penalised logits anywhere. The penalty enters as a bitmap of the sampled ids that
// every selection and mass kernel consults while it computes scaled values.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/platform.h"

namespace quandrel {

// One row x[0 .. n) with m sampled ids (device data; ids outside [0, n) are ignored). Validates,
// waits for the stream and returns the token.
std::int64_t launch_decode_step(const float* x, const std::int64_t* ids, int n, int m,
                                float penalty, float p, float t, std::uint64_t seed,
                                cudaStream_t stream);

// Row r of logits[rows][n] with the ids ids[offs[r] .. offs[r + 1]) (host data) and seed
// seeds[r]; groups of 32 rows, one after the other.
std::vector<std::int64_t> launch_decode_step_batched(const float* logits, int rows, int n,
                                                     const std::vector<std::int64_t>& ids,
                                                     const std::vector<std::int64_t>& offs,
                                                     float penalty, float p, float t,
                                                     const std::vector<std::int64_t>& seeds,
                                                     cudaStream_t stream);

}  // namespace quandrel
