// The fixed kernel sequence of one top-k / top-p selection, and the sort of more than 1024 selected
// keys that the samplers share.
#pragma once

#include <cstdint>
#include <optional>

#include "frame/platform.h"
#include "sampling/selection/selection_records.h"

namespace quandrel {

// Sorts the k keys in sort_a of ws (cap = smallest power of two >= k) descending and returns the
// buffer that holds them (sort_a or sort_b). Launch checks "selection chunk sort launch" and
// "selection merge launch".
sel_word* sort_selected_keys(sel_word* ws, int k, int cap, cudaStream_t stream);

// The same sort for every active row of a group, each in its own workspace slice (ws + r * stride).
// Returns the word offset inside a slice of the buffer that holds the sorted keys (that of sort_a
// or sort_b); the other buffer is free for the weights. Launches only: the caller checks them.
int sort_selected_keys_b(sel_word* ws, long long stride, int k, int cap, int rows,
                         const std::int32_t* active, cudaStream_t stream);

// Enqueues the whole selection of the k largest values of args.x[0 .. n) on stream. With a host
// record, a first kernel writes it into args, so that a graph captured around this call carries its
// own arguments.
void enqueue_selection(SelArgs* args, sel_word* ws, int n, int k, int cap, bool nucleus,
                       cudaStream_t stream, const std::optional<SelArgs>& host_record, PenCtx pen);

}  // namespace quandrel
