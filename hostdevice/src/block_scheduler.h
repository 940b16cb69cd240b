// One block of a grid, run to completion on the calling OS thread (see block_scheduler.cpp).
#pragma once

#include <cstdint>
#include <string>

#include <hostdevice/device.h>

#include "internal.h"

namespace hostdevice {
namespace detail {

struct BlockResult {
  cudaError_t error = cudaSuccess;
  std::string text;
};

// Runs every thread of block `block_idx` of `w`; `seed` fixes the thread order.
BlockResult execute_block(const KernelWork& w, uint3 block_idx, std::uint64_t seed);

}  // namespace detail
}  // namespace hostdevice
