// Started by test_process_resources.cpp with a small default stack size for threads: the KiB in
// argv[1] set here (pthread_setattr_default_np), or RLIMIT_STACK as the program starts. Its static
// thread-local storage (its kernels' arrays and tail) is larger than that. A thread of its own and
// the device's work on a new stream must both work; exits with 0, or with the step that failed
// (named on stderr).
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <hostdevice/controls.h>
#include <hostdevice/cuda.h>

#include "failed_step.h"

namespace qds {

__global__ void mirror_kernel(int* out) {
  __shared__ int ids[64];
  ids[threadIdx.x] = blockIdx.x * 64 + threadIdx.x;
  __syncthreads();
  out[blockIdx.x * 64 + threadIdx.x] = ids[63 - threadIdx.x] + 1;
}

}  // namespace qds

namespace {

int failed(int step, const char* what, cudaError_t e = cudaSuccess) {
  return qdtest::failed_step("small_stack_child", step, what, e);
}

// Bytes of the calling thread's stack below this frame (0 if they cannot be read).
std::size_t stack_room() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  ::pthread_attr_getstack(&attr, &low, &size);
  ::pthread_attr_destroy(&attr);
  const char here = 0;
  return static_cast<std::size_t>(&here - static_cast<const char*>(low));
}

// The device's work on a stream made now (whose thread the device starts): 0 or the failed step.
int device_work() {
  constexpr int kBlocks = 4;
  int* d_out = nullptr;
  cudaStream_t s;
  if (cudaMalloc(reinterpret_cast<void**>(&d_out), kBlocks * 64 * sizeof(int)) != cudaSuccess)
    return failed(10, "cudaMalloc");
  if (cudaStreamCreate(&s) != cudaSuccess) return failed(11, "cudaStreamCreate");
  hostdevice::launch<&qds::mirror_kernel>(dim3(kBlocks), dim3(64), 0, s, d_out);
  cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) return failed(12, "launch", e);
  if ((e = cudaStreamSynchronize(s)) != cudaSuccess) return failed(13, "cudaStreamSynchronize", e);
  std::vector<int> out(kBlocks * 64);
  if (cudaMemcpy(out.data(), d_out, out.size() * sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess)
    return failed(14, "cudaMemcpy");
  for (int b = 0; b < kBlocks; ++b)
    for (int t = 0; t < 64; ++t)
      if (out[b * 64 + t] != b * 64 + 63 - t + 1) return failed(15, "results");
  if (cudaStreamDestroy(s) != cudaSuccess || cudaFree(d_out) != cudaSuccess) return failed(16, "cleanup");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (pthread_attr_setstacksize(&attr, std::strtoul(argv[1], nullptr, 10) << 10) != 0 ||
        pthread_setattr_default_np(&attr) != 0)
      return failed(1, "pthread_setattr_default_np");
    pthread_attr_destroy(&attr);
  }
  pthread_attr_t defaults;
  std::size_t asked = 0;
  if (pthread_getattr_default_np(&defaults) != 0 || pthread_attr_getstacksize(&defaults, &asked) != 0)
    return failed(2, "pthread_getattr_default_np");
  pthread_attr_destroy(&defaults);

  const int device = device_work();
  // The program's own thread, with the room it was to have (less a quarter, for what the C library
  // keeps at a stack's top besides the static storage, and the start's frames).
  std::size_t room = 0;
  try {
    std::thread([&room] { room = stack_room(); }).join();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "small_stack_child: std::thread: %s\n", e.what());
    return failed(3, "the program's own thread");
  }
  if (room < asked / 4 * 3) {
    std::fprintf(stderr, "small_stack_child: a thread's stack holds %zu bytes below its start, of %zu\n", room, asked);
    return failed(4, "the program's own thread");
  }
  return device;
}
