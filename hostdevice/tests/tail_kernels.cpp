// Kernels in a module of their own, whose static shared arrays are the last in its thread-local
// storage: an overrun that runs past them reaches the tail that ends it (test_shared_overruns.cpp).
#include <cstdint>

#include <hostdevice/cuda.h>

// Defined by qualifiers.h in every unit of the module.
extern "C" __thread char qdhd_tls_tail[] __attribute__((visibility("hidden")));

namespace qdt {

// Threads below `count` write values[from + threadIdx.x * stride]; 0 picks the first int of the
// tail instead, past everything else the module keeps per thread.
__global__ void tail_overrun_kernel(int from, int count, int stride, int* sink) {
  __shared__ int values[32];
  if (static_cast<int>(threadIdx.x) < 32) values[threadIdx.x] = 0;
  __syncthreads();
  const std::ptrdiff_t into_tail = (qdhd_tls_tail - reinterpret_cast<char*>(values)) / 4;
  if (static_cast<int>(threadIdx.x) < count) values[stride == 0 ? into_tail : from + threadIdx.x * stride] = 1;
  __syncthreads();
  if (threadIdx.x == 0) *sink = values[0];
}

// The array at the lower address (the compilers lay them out in either order) runs into the other.
__global__ void neighbour_overrun_kernel(int* sink) {
  __shared__ int first[32];
  __shared__ int second[32];
  const bool first_is_lower = reinterpret_cast<std::uintptr_t>(first) < reinterpret_cast<std::uintptr_t>(second);
  int* lower = first_is_lower ? first : second;
  lower[threadIdx.x] = 1;
  __syncthreads();
  if (threadIdx.x == 0) *sink = first[0] + second[0];
}

}  // namespace qdt

extern "C" __attribute__((visibility("default"))) void qdhd_test_tail_overrun(int from, int count, int stride,
                                                                             int* sink) {
  hostdevice::launch<&qdt::tail_overrun_kernel>(dim3(1), dim3(count), 0, nullptr, from, count, stride, sink);
}

extern "C" __attribute__((visibility("default"))) void qdhd_test_neighbour_overrun(int* sink) {
  hostdevice::launch<&qdt::neighbour_overrun_kernel>(dim3(1), dim3(64), 0, nullptr, sink);
}
