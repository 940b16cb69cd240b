/*
 * Plans how many splits a decode uses and owns the process-wide table of device buffers the splits
 * write to. Nothing here takes the mutex or inserts an entry: the caller locks, fetches the table,
 * and on a missing key allocates and inserts.
 */
#include "attention/decode_workspace.h"

#include <algorithm>

#include "frame/device_memory.h"

namespace quandrel {

int decode_split_count(int batch, int hkv, int rows, int sm) {
  if (rows < 512) return 1;
  // 64-bit products and sums: a huge batch or length must not wrap into a small split count.
  const std::int64_t heads = std::max<std::int64_t>(static_cast<std::int64_t>(batch) * hkv, 1);
  // With 28 multiprocessors and 4 heads the target is 112 / 4 = 28; 4096 rows then need 147 rows
  // per split, raised to 256, which gives 16 splits.
  const std::int64_t target = (4 * static_cast<std::int64_t>(sm)) / heads;
  if (target <= 1) return 1;
  const std::int64_t chunk = std::max<std::int64_t>((rows + target - 1) / target, 256);
  return static_cast<int>(std::min<std::int64_t>((rows + chunk - 1) / chunk, 32));
}

int cached_sm_count() {
  static const int count = [] {
    int device = 0;
    int sm = 0;
    if (cudaGetDevice(&device) != cudaSuccess ||
        cudaDeviceGetAttribute(&sm, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
      cudaGetLastError();
      return 28;
    }
    return sm;
  }();
  return count;
}

decode_workspace_table& decode_workspace_cache() {
  static decode_workspace_table table;
  static context_stamp table_context;
  if (table_context.new_context(attention_context())) table.clear();
  return table;
}

std::mutex& decode_workspace_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool allocate_decode_workspace(const decode_workspace_key& key, decode_workspace& out) {
  const std::int64_t entries = key.rows * key.splits * key.group;
  void* ml = nullptr;
  void* acc = nullptr;
  if (cudaMalloc(&ml, static_cast<std::size_t>(entries) * 8) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  if (cudaMalloc(&acc, static_cast<std::size_t>(entries) * key.dim * 4) != cudaSuccess) {
    cudaGetLastError();
    // The caller never sees ml when this returns false, so it must be released here or it would
    // leak.
    release_device_memory(ml);
    return false;
  }
  out = decode_workspace{static_cast<float2*>(ml), static_cast<float*>(acc)};
  return true;
}

}  // namespace quandrel
