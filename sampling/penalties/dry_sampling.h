// The DRY samplers: the rewrite of dry.h, then min-p sampling at 1e-9 of the rewritten logits. Both
// wait for their stream and cannot be captured into a CUDA graph.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/platform.h"

namespace quandrel {

// One row of n logits at x with the history ids[0 .. m-1] (device addresses); returns the token.
std::int64_t launch_sample_dry(const float* x, int n, const std::int64_t* ids, int m,
                               int allowed_length, float multiplier, float t, std::uint64_t seed,
                               cudaStream_t stream);

// rows x n logits at x (a device address); row r's history is ids[offs[r] .. offs[r+1] - 1] of the
// host vectors (offsets checked by the caller), uploaded for the call. Rows are rewritten and
// sampled in groups of up to 32, row r with seeds[r]; returns one token per row.
std::vector<std::int64_t> launch_sample_dry_batched(const float* x, int rows, int n,
                                                    const std::vector<std::int64_t>& ids,
                                                    const std::vector<std::int64_t>& offs,
                                                    int allowed_length, float multiplier, float t,
                                                    const std::vector<std::uint64_t>& seeds,
                                                    cudaStream_t stream);

}  // namespace quandrel
