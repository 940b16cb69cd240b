// Per-shape block-size tuner of the row-wise kernels.
#pragma once

#include <cstdint>
#include <functional>

#include "frame/platform.h"

namespace quandrel {

// `run(block)` launches the caller's kernel once with that block size on `stream` and runs the
// caller's launch check. Times 128, 256, 512, 1024 within [lo, hi] once per (key, shape_key) and
// returns the stored choice afterwards. Callers skip it while `stream` is capturing.
int autotune_block_size(const char* key, std::int64_t shape_key, const std::function<void(int)>& run,
                        cudaStream_t stream, int lo, int hi);

inline std::int64_t autotune_shape_key(std::int64_t rows, std::int64_t cols) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(rows) << 32) |
                                   static_cast<std::uint32_t>(cols));
}

// The row-wise launchers' rule around the tuner: while `stream` is being captured the tuner is
// neither read nor written and 256 is used; otherwise the tuned size for (key, rows x cols).
int row_block_size(const char* key, int rows, int cols, const std::function<void(int)>& run,
                   cudaStream_t stream, int lo, int hi);

}  // namespace quandrel
