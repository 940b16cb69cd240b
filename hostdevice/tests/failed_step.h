// How a test's child tells the step that failed: on stderr, with the error and the device's last
// fault; the step is then its exit code.
#pragma once

#include <cstdio>

#include <hostdevice/controls.h>
#include <hostdevice/cuda.h>

namespace qdtest {

inline int failed_step(const char* who, int step, const char* what, cudaError_t error = cudaSuccess) {
  std::fprintf(stderr, "%s: step %d failed: %s (%s; %s)\n", who, step, what, cudaGetErrorName(error),
               qdhd_last_fault());
  return step;
}

}  // namespace qdtest
