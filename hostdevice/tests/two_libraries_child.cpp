// Two kernel libraries linked at start-up, whose thread-local blocks are static and may lie next to
// each other, and whose images are mapped next to each other: each one's kernel gives its result,
// with the blocks of both run by the same OS threads, and an overrun into each one's tail is still
// the sticky error naming its kernel. In a process of its own, as a block start that fills the wrong
// storage ends or corrupts the process.
//
// Exits 0 when all of that held.
#include <cstdio>
#include <string>

#include <hostdevice/controls.h>
#include <hostdevice/cuda.h>

extern "C" void qdhd_test_tail_overrun(int from, int count, int stride, int* sink);  // tail_kernels.cpp
extern "C" void qdhd_test_strided_overrun(int stride, int threads, int* sink);      // strided_kernels.cpp

namespace {

void launch_tail_kernel(int* sink) { qdhd_test_tail_overrun(0, 32, 1, sink); }
void launch_strided_kernel(int* sink) { qdhd_test_strided_overrun(1, 64, sink); }
void overrun_tail_kernel(int* sink) { qdhd_test_tail_overrun(0, 1, 0, sink); }
void overrun_strided_kernel(int* sink) { qdhd_test_strided_overrun(3072, 2, sink); }

}  // namespace

int main() {
  int* sink = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&sink), 4 * sizeof(int)) != cudaSuccess) return 2;
  struct Kernel {
    const char* name;
    void (*launch)(int* sink);
    int results;  // sink[0..results) are 1 after it
    void (*overrun)(int* sink);
  };
  const Kernel kernels[] = {{"tail_overrun_kernel", &launch_tail_kernel, 1, &overrun_tail_kernel},
                            {"strided_overrun_kernel", &launch_strided_kernel, 4, &overrun_strided_kernel}};
  int failures = 0;
  // The second round runs once the host device has read both modules.
  for (int round = 0; round < 2; ++round) {
    for (const Kernel& k : kernels) {
      int got[4] = {};
      if (cudaMemset(sink, 0, sizeof got) != cudaSuccess) return 2;
      k.launch(sink);
      const cudaError_t e = cudaDeviceSynchronize();
      if (e == cudaSuccess) cudaMemcpy(got, sink, sizeof got, cudaMemcpyDeviceToHost);
      std::printf("round %d %s: %d %s\n", round, k.name, static_cast<int>(e), qdhd_last_fault());
      failures += e != cudaSuccess;
      for (int i = 0; i < k.results; ++i) failures += got[i] != 1;
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  const char* const detail = "use-after-poison";
#else
  const char* const detail = "illegal write at address";
#endif
  for (const Kernel& k : kernels) {
    k.overrun(sink);
    const cudaError_t e = cudaDeviceSynchronize();
    const std::string text = qdhd_last_fault();
    std::printf("overrun %s: %d %s\n", k.name, static_cast<int>(e), text.c_str());
    if (e != cudaErrorIllegalAddress || text.find(std::string("kernel ") + k.name) == std::string::npos ||
        text.find(detail) == std::string::npos)
      ++failures;
    qdhd_device_reset();
  }
  return failures == 0 ? 0 : 1;
}
