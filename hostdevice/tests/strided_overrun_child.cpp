// Strided static shared overruns in a process of their own, as a write that escapes its thread's
// storage would end or corrupt the process: of the kernel linked into this executable (static
// thread-local storage) or, given a library's path, of the same kernel in that library, loaded once
// the host device has run blocks on every OS thread it has (dynamic thread-local storage).
//
// Usage: strided_overrun_child [LIBRARY]. Exits 0 when every launch (four blocks: strides of 64 and
// 512 entries over 128 threads, and single writes from 2 to 254 KiB past the array; seeds 0 to 3)
// was the illegal-address error naming the kernel, a well-behaved launch of the same kernel
// afterwards gave its result, and a child forked then could start threads.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <hostdevice/controls.h>
#include <hostdevice/cuda.h>

extern "C" void qdhd_test_strided_overrun(int stride, int threads, int* sink);

namespace {

__global__ void busy_kernel(int* sink) {
  if (threadIdx.x == 0) sink[blockIdx.x] = 1;
}

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// In a forked child the OS threads that made tails inaccessible are gone, and new threads get
// their storage made afresh over the old (their stacks, and the allocator's memory).
bool forked_child_starts_threads() {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i)
      threads.emplace_back([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    for (std::thread& t : threads) t.join();
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int* sink = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&sink), 256 * sizeof(int)) != cudaSuccess) return 2;
  hostdevice::launch<&busy_kernel>(dim3(256), dim3(32), 0, nullptr, sink);
  if (cudaDeviceSynchronize() != cudaSuccess) return 2;

  auto* launch = &qdhd_test_strided_overrun;
  if (argc > 1) {
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      return 2;
    }
    launch = reinterpret_cast<decltype(launch)>(dlsym(library, "qdhd_test_strided_overrun"));
    if (launch == nullptr || launch == &qdhd_test_strided_overrun) return 2;
  }
  // With two threads the second one's write is the only one past the array. The memory checker
  // reports every one at the access; elsewhere a write short of the module's tail is found when
  // the block ends.
  struct Case {
    int stride;
    int threads;
    const char* detail;
    bool into_tail;  // every write past the array lands in the module's tail
  };
#if defined(QDHD_SANITIZE_THREAD) && defined(__clang__)
  // clang's race checker runtime is part of the executable and keeps its per-thread state in the
  // executable's thread-local storage, between the array and the tail: only a write that lands in
  // the tail leaves it alone.
  const bool tail_only = argc == 1;
#else
  const bool tail_only = false;
#endif
  const char* const at_access = "illegal write at address";
  const Case cases[] = {{64, 128, at_access, false},
                        {512, 128, at_access, false},
                        {512, 2, "static shared array a was written 1792 bytes past its end", false},
                        {3072, 2, at_access, true},
                        {16384, 2, at_access, true},
                        {65024, 2, at_access, true}};
  int failures = 0;
  for (unsigned long long seed = 0; seed < 4; ++seed) {
    for (const Case& c : cases) {
      if (tail_only && !c.into_tail) continue;
      qdhd_set_schedule_seed(seed);
      launch(c.stride, c.threads, sink);
      const cudaError_t e = cudaDeviceSynchronize();
      const char* text = qdhd_last_fault();
      std::printf("seed %llu stride %d threads %d: %d %s\n", seed, c.stride, c.threads, static_cast<int>(e), text);
#if defined(__SANITIZE_ADDRESS__)
      const char* detail = "use-after-poison";
#else
      const char* detail = c.detail;
#endif
      if (e != cudaErrorIllegalAddress || !contains(text, "kernel strided_overrun_kernel") || !contains(text, detail))
        ++failures;
      qdhd_device_reset();
    }
  }
  launch(1, 64, sink);
  int got[4] = {};
  if (cudaDeviceSynchronize() != cudaSuccess ||
      cudaMemcpy(got, sink, sizeof got, cudaMemcpyDeviceToHost) != cudaSuccess)
    ++failures;
  for (const int g : got) failures += g != 1;
  std::fflush(stdout);
  // (The race checker ends a child that starts threads after a fork of a process with threads.)
#if !defined(QDHD_SANITIZE_THREAD)
  if (!forked_child_starts_threads()) {
    std::fprintf(stderr, "a forked child could not start threads\n");
    ++failures;
  }
#endif
  return failures == 0 ? 0 : 1;
}
