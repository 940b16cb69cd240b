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

}  // namespace quandrel
