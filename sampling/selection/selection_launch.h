// The launch path of a selection: the pipeline is recorded once per shape into a CUDA graph and
// replayed, its per-call arguments travelling through a ring of pinned host slots; under the
// caller's own capture the pipeline is enqueued directly instead.
#pragma once

#include <cstdint>
#include <functional>
#include <tuple>

#include "frame/platform.h"
#include "sampling/selection/selection_records.h"

namespace quandrel {

// Enqueues the selection of the k largest values of x[0 .. n) on stream (1 <= k <= n): vals and
// idxs (each may be null) receive them in descending order; when p > 0 and count is not null,
// count receives the nucleus count for p. Returns without waiting for the device.
void run_selection(const float* x, float* vals, std::int64_t* idxs, std::int32_t* count, int n,
                   int k, float p, cudaStream_t stream);

// Copies one SelArgs record to args through the next slot of the pinned ring, asynchronously on
// stream; waits only when that slot's previous copy has not executed yet.
void upload_sel_args(cudaStream_t stream, SelArgs* args, const float* x, float* vals,
                     std::int64_t* idxs, std::int32_t* count, float p);

// (n, k, nucleus, workspace address)
using selection_graph_key = std::tuple<std::int32_t, std::int32_t, std::int32_t, std::uint64_t>;

// The executable graph for key, recorded on the private capture stream with body on a miss; a miss
// that finds 64 entries first destroys them all.
cudaGraphExec_t get_selection_graph(const selection_graph_key& key,
                                    const std::function<void(cudaStream_t)>& body);

}  // namespace quandrel
