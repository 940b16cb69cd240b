// The block sizes of the row-wise kernels (one block per row): the one switch that turns the tuned
// runtime size into the kernel's template argument, and the tuned launch around it.
#pragma once

#include <type_traits>

#include "frame/autotune.h"
#include "frame/platform.h"

namespace quandrel {

// `launch(std::integral_constant<int, B>{})` for B = block among 128, 512 and 1024, B = 256 for
// any other value.
template <class Launch>
void with_row_block(int block, Launch&& launch) {
  switch (block) {
    case 128: launch(std::integral_constant<int, 128>{}); break;
    case 512: launch(std::integral_constant<int, 512>{}); break;
    case 1024: launch(std::integral_constant<int, 1024>{}); break;
    default: launch(std::integral_constant<int, 256>{}); break;
  }
}

// Nothing for an empty input; otherwise `dispatch(block)` (the caller's launch and launch check)
// with the size row_block_size picks for (key, rows x cols) among the sizes within [lo, hi].
template <class Dispatch>
void launch_tuned_rows(const char* key, int rows, int cols, int lo, int hi, cudaStream_t stream,
                       Dispatch&& dispatch) {
  if (rows < 1 || cols < 1) return;
  const auto run = [&](int candidate) { dispatch(candidate); };
  dispatch(row_block_size(key, rows, cols, run, stream, lo, hi));
}

}  // namespace quandrel
