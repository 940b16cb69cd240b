// Started by test_process.cpp under an address-space limit (RLIMIT_AS): uses the device as a
// program would and exits with 0, or with the number of the step that failed (named on stderr).
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <hostdevice/controls.h>
#include <hostdevice/cuda.h>

#include "process_memory.h"

namespace qdl {

__global__ void add_one_kernel(const int* in, int* out, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) out[i] = in[i] + 1;
}

__global__ void store_kernel(std::uintptr_t address, int value) {
  if (blockIdx.x == 1 && threadIdx.x == 2) *reinterpret_cast<int*>(address) = value;
}

}  // namespace qdl

namespace {

using qdtest::mapped_bytes;

int failed(int step, const char* what) {
  std::fprintf(stderr, "limit_child: step %d failed: %s (%s)\n", step, what, qdhd_last_fault());
  return step;
}

// The largest pinned allocation the device's range holds now, to a page.
std::size_t largest_allocation() {
  std::size_t fits = 0;
  std::size_t fails = std::size_t(1) << 40;
  while (fails - fits > 4096) {
    const std::size_t size = fits + (fails - fits) / 2;
    void* p = nullptr;
    if (cudaHostAlloc(&p, size, cudaHostAllocDefault) == cudaSuccess) {
      cudaFreeHost(p);
      fits = size;
    } else {
      fails = size;
    }
  }
  cudaGetLastError();
  return fits;
}

}  // namespace

int main() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return failed(1, "no limit");
  // A 128th of the limit each, on the device and pinned.
  const std::size_t n = limit.rlim_cur / 128 / sizeof(int);
  int* in = nullptr;
  int* out = nullptr;
  int* pinned = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&in), n * sizeof(int)) != cudaSuccess) return failed(2, "cudaMalloc");
  if (cudaMalloc(reinterpret_cast<void**>(&out), n * sizeof(int)) != cudaSuccess) return failed(3, "cudaMalloc");
  if (cudaHostAlloc(reinterpret_cast<void**>(&pinned), n * sizeof(int), cudaHostAllocDefault) != cudaSuccess)
    return failed(4, "cudaHostAlloc");
  for (std::size_t i = 0; i < n; ++i) pinned[i] = static_cast<int>(i * 7);
  if (cudaMemcpy(in, pinned, n * sizeof(int), cudaMemcpyHostToDevice) != cudaSuccess) return failed(5, "copy in");
  hostdevice::launch<&qdl::add_one_kernel>(dim3(64), dim3(128), 0, nullptr, static_cast<const int*>(in), out,
                                           static_cast<int>(n));
  if (cudaMemcpy(pinned, out, n * sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess) return failed(6, "launch");
  for (std::size_t i = 0; i < n; ++i)
    if (pinned[i] != static_cast<int>(i * 7 + 1)) return failed(7, "result");

  // The range is smaller, but an access past an allocation still faults instead of reaching host
  // memory.
  hostdevice::launch<&qdl::store_kernel>(dim3(2), dim3(32), 0, nullptr,
                                         reinterpret_cast<std::uintptr_t>(out + n) + (1 << 20), 5);
  if (cudaDeviceSynchronize() != cudaErrorIllegalAddress || std::strstr(qdhd_last_fault(), "illegal write") == nullptr)
    return failed(8, "far write unreported");
  cudaDeviceReset();

  // Freed addresses wait in a quarantine before they are used again; where the range has no other
  // room for an allocation, they are used at once instead of failing it.
  const std::size_t largest = largest_allocation();
  if (largest < (std::size_t(1) << 20)) return failed(9, "almost no room");
  void* p = nullptr;
  if (cudaHostAlloc(&p, 1 << 20, cudaHostAllocDefault) != cudaSuccess || cudaFreeHost(p) != cudaSuccess)
    return failed(10, "small allocation");
  if (cudaHostAlloc(&p, largest, cudaHostAllocDefault) != cudaSuccess) return failed(11, "the quarantine held room");
  if (cudaFreeHost(p) != cudaSuccess) return failed(12, "cudaFreeHost");

  // With no room left for a stream's thread, its work is refused, and the process goes on.
  cudaStream_t s;
  if (cudaStreamCreate(&s) != cudaSuccess || cudaMalloc(reinterpret_cast<void**>(&in), 32 * sizeof(int)) != cudaSuccess)
    return failed(13, "cudaStreamCreate");
  struct rlimit lowered = limit;
  lowered.rlim_cur = mapped_bytes() + (1 << 20);
  ::setrlimit(RLIMIT_AS, &lowered);
  hostdevice::launch<&qdl::add_one_kernel>(dim3(1), dim3(32), 0, s, static_cast<const int*>(in), in, 32);
  const cudaError_t refused = cudaGetLastError();
  ::setrlimit(RLIMIT_AS, &limit);
  if (refused != cudaErrorMemoryAllocation) return failed(14, "launch without room for a thread");
  hostdevice::launch<&qdl::add_one_kernel>(dim3(1), dim3(32), 0, s, static_cast<const int*>(in), in, 32);
  if (cudaStreamSynchronize(s) != cudaSuccess) return failed(15, "launch once there is room");
  return 0;
}
