// Logit penalties on the device: the repetition penalty, and the repetition, presence and frequency
// penalties of one row or of a batch of rows. The count-based operations count every id's
// occurrences into an int32 workspace, then rewrite all logits in one pass, so repeated ids cost
// nothing extra and every output element is written by exactly one thread.
#pragma once

#include <cstdint>

#include "frame/platform.h"

namespace quandrel {

// out = logits with every listed valid id penalised once (n <= 0: nothing is launched). The penalty
// is not checked. out may be logits itself.
void launch_repetition_penalty(const float* logits, const std::int64_t* ids, int n, int m,
                               float penalty, float* out, cudaStream_t stream);

// n <= 0 returns before anything is examined; repetition must be > 0. The counts come from the
// workspace of this length, or from `out` when that workspace cannot exist yet (first use under
// capture, failed allocation); out may alias logits only in the first case.
void launch_logit_penalties(const float* logits, const std::int64_t* ids, int n, int m,
                            float repetition, float presence, float frequency, float* out,
                            cudaStream_t stream);

// rows x n logits, row r penalised by ids[offsets[r]] ... ids[offsets[r+1] - 1] (absolute positions,
// trusted). rows <= 0 or n <= 0 returns at once.
void launch_logit_penalties_batched(const float* logits, const std::int64_t* ids,
                                    const std::int64_t* offsets, int rows, int n, float repetition,
                                    float presence, float frequency, float* out,
                                    cudaStream_t stream);

// The batched operation with `out` serving as the counts workspace; out must not alias logits.
void launch_logit_penalties_batched_fallback(const float* logits, const std::int64_t* ids,
                                             const std::int64_t* offsets, int rows, int n,
                                             float repetition, float presence, float frequency,
                                             float* out, cudaStream_t stream);

}  // namespace quandrel
