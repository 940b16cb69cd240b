// The split planner, the cached multiprocessor count and the process-wide workspace table that
// contiguous and paged decode share. A workspace holds, per (sequence, kv head, split, group
// member), the split's (max, sum) pair and its unnormalised partial output row; it is allocated on
// the first uncaptured call of its key and kept until the process ends (or a reset destroys it),
// so a warm shape needs no allocation and can be captured into a CUDA graph.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include "frame/device_context.h"
#include "frame/platform.h"

namespace quandrel {

// Splits of a cache of `rows` rows: 1 below 512 rows; otherwise about four blocks per
// multiprocessor, at least 256 rows per split, at most 32 splits.
int decode_split_count(int batch, int hkv, int rows, int sm);

// The current device's multiprocessor count, asked once per process (28 when the query fails).
int cached_sm_count();

// The cache length is not part of the key: one workspace serves every length of a shape.
struct decode_workspace_key {
  std::int64_t rows;  // batch * hkv
  int splits;
  int group;
  int dim;
  bool operator<(const decode_workspace_key& o) const {
    return std::tie(rows, splits, group, dim) < std::tie(o.rows, o.splits, o.group, o.dim);
  }
};

struct decode_workspace {
  float2* ml;  // splits * batch * hq (max, sum) pairs
  float* acc;  // splits * batch * hq * dim floats
};

using decode_workspace_table = std::map<decode_workspace_key, decode_workspace>;

// Created on first use; guarded by decode_workspace_mutex(); never evicted. The device buffers are
// left to the end of the process. Each use looks at the device context: after a reset the table is
// emptied, its buffers gone with their context (neither freed nor used again).
decode_workspace_table& decode_workspace_cache();
std::mutex& decode_workspace_mutex();

// The watch over the workspaces; its marker kernel lives in the attention unit.
device_context_watch& attention_context();

// Allocates the two buffers of `key`; on failure clears the CUDA error, releases what was
// allocated and returns false. The caller holds the mutex.
bool allocate_decode_workspace(const decode_workspace_key& key, decode_workspace& out);

}  // namespace quandrel
