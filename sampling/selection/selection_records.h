// The records that carry a selection's arguments and penalty to the kernels, and the word type of
// the selection workspace; plain data shared by host code and kernels.
#pragma once

#include <cstdint>

#include "frame/platform.h"

namespace quandrel {

// Workspace words are 64-bit; the CUDA atomics are declared for unsigned long long.
using sel_word = unsigned long long;

// Arguments of one selection, read by the kernels through a device pointer so that a recorded graph
// can be replayed with new buffers.
struct SelArgs {
  const float* x;
  float* vals;          // null = not written
  std::int64_t* idxs;   // null = not written
  std::int32_t* count;  // null = not written
  float p;              // <= 0 or NaN: no nucleus count
};

struct PenCtx {
  const sel_word* bitmap;  // one bit per token; never read while enabled == 0
  float penalty;
  std::int32_t enabled;
};

struct PenCtxB {
  const sel_word* bitmap;
  float penalty;
  std::int32_t enabled;
  std::int32_t words_per_row;  // (n + 63) / 64
};

}  // namespace quandrel
