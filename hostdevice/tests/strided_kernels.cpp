// A kernel whose one static shared array is the last of its module's thread-local storage, for
// strided overruns that run far past it (test_shared_overruns.cpp): built into a library that a
// test process loads with dlopen, and into the executable of strided_overrun_child.cpp.
#include <hostdevice/cuda.h>

namespace qdt {

// Thread t writes a[t * stride]: with a stride of 64 or more every thread but the first writes past
// the array, up to (blockDim.x - 1) * stride entries from its start.
__global__ void strided_overrun_kernel(int stride, int* sink) {
  __shared__ int a[64];
  a[threadIdx.x * stride] = static_cast<int>(threadIdx.x) + 1;
  __syncthreads();
  if (threadIdx.x == 0) sink[blockIdx.x] = a[0];
}

}  // namespace qdt

// Four blocks of `threads` threads.
extern "C" __attribute__((visibility("default"))) void qdhd_test_strided_overrun(int stride, int threads,
                                                                                int* sink) {
  hostdevice::launch<&qdt::strided_overrun_kernel>(dim3(4), dim3(threads), 0, nullptr, stride, sink);
}
