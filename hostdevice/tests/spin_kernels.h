// A kernel that only a preemption finishes, for the tests of preemption under a program's own
// signal handling.
#pragma once

#include <hostdevice/cuda.h>

namespace qdspin {

// Warp 1 spins on a plain volatile load until warp 0 raises the flag: where warp 1 runs first, only
// a preemption lets warp 0 run.
inline __global__ void spin_handoff_kernel(int* flag, int* out) {
  volatile int* const ready = flag;
  if (threadIdx.x == 0) {
    *ready = 1;
  } else if (threadIdx.x >= 32) {
    while (*ready == 0) {
    }
    out[threadIdx.x - 32] = *ready;
  }
  __syncthreads();
}

}  // namespace qdspin
