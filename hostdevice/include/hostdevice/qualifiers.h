// CUDA function and variable qualifiers for the host device. Kernels are plain C++ functions run by
// the host device's scheduler; shared memory is per-OS-thread storage, and every block of a grid runs
// all of its threads on one worker thread, one block at a time.
#pragma once

// libstdc++ spells __attribute__((__noinline__)) in these; they must be seen before the macro.
#include <memory>

#define __host__
#define __device__
#define __global__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __shared__ static thread_local
#define __constant__
#define __managed__
#define __align__(n) __attribute__((aligned(n)))  // allowed among decl-specifiers, as on nvcc
#define __launch_bounds__(...)
#define __grid_constant__

#ifndef __CUDACC__
#define QUANDREL_HOST_DEVICE_COMPILER 1
#endif
