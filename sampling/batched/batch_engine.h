// The batched sampling engine: one group of at most 32 rows, each with its own seed, sampled in one
// series of launches for all rows. Every attempt shares one candidate window among the rows that
// still need a token; a row the window cannot decide reports what it saw, and the next attempt uses
// the largest window any of them demands while the decided rows sit out.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/platform.h"
#include "sampling/batched/batched_kernels.h"

namespace quandrel {

// Tokens of the rows logits[r * n ..] in row order, sampled with strategy `mode` (param its
// parameter; top_n for XTC only). The caller has validated everything (1 <= rows <= 32, n >= 1).
// Waits for the stream.
std::vector<std::int64_t> sample_batched_group(const float* logits, int rows, int n, float param,
                                               float t, batch_mode mode, const std::uint64_t* seeds,
                                               cudaStream_t stream, int top_n);

// Top-k (1 <= k <= n): one attempt with the window of the k best entries.
std::vector<std::int64_t> sample_topk_batched_group(const float* logits, int rows, int n, int k,
                                                    float t, const std::uint64_t* seeds,
                                                    cudaStream_t stream);

// The repetition penalty of a batched decode step: row r's sampled ids are
// ids[offs[r] .. offs[r + 1]) (host data, offsets relative to the group's first id).
struct GroupPenalty {
  const std::int64_t* ids;
  const std::int32_t* offs;
  int count;  // offs[rows]
  float penalty;
};

// The top-p form of the engine with the penalty applied to every key, maximum and total.
std::vector<std::int64_t> decode_step_batched_group(const float* logits, int rows, int n,
                                                    const GroupPenalty& penalty, float p, float t,
                                                    const std::uint64_t* seeds,
                                                    cudaStream_t stream);

}  // namespace quandrel
