// One block of a grid, run to completion on the calling OS thread (see block_scheduler.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <hostdevice/device.h>

#include "internal.h"

namespace hostdevice {
namespace detail {

// What the blocks of one grid share about faults. The first block to fault claims the grid's report
// and stops the grid, as a GPU aborts a kernel at its first fault: no further block starts, and
// blocks that are running end at their next scheduling point.
struct GridStop {
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> started{0};  // blocks started so far
  std::uint64_t started_at_fault = 0;     // blocks started when the grid stopped
  // True for the first caller only.
  bool claim() {
    bool expected = false;
    if (!stopped.compare_exchange_strong(expected, true)) return false;
    started_at_fault = started.load();
    return true;
  }
};

struct BlockResult {
  cudaError_t error = cudaSuccess;
  std::string text;
  bool first = false;  // the grid's first fault: the one to report
};

// Runs every thread of block `block_idx` of `w`; `seed` fixes the thread order.
BlockResult execute_block(const KernelWork& w, uint3 block_idx, std::uint64_t seed, GridStop& grid);

}  // namespace detail
}  // namespace hostdevice
