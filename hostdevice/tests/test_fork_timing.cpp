// Forks that come at the wrong moment for the host device: in the middle of a library's first
// runtime call, and while other threads read the list of loaded modules (a new stream's thread at
// its first grid). The child must find nothing held for good.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "support.h"

namespace qdft {

__global__ void busy_kernel(int rounds) {
  volatile int sum = 0;
  for (int r = 0; r < rounds; ++r) sum = sum + (r ^ static_cast<int>(threadIdx.x));
}

__global__ void add_one_kernel(const int* in, int* out) { out[threadIdx.x] = in[threadIdx.x] + 1; }

}  // namespace qdft

namespace {

using qdtest::HostDevice;

// Starts hostdevice/tests/dlopen_fork_child.cpp `processes` times with `mode` (null: none), until
// one fails: how the last ended, and how many did all their work.
std::pair<std::string, int> run_loading_children(const char* mode, int processes) {
  char* const argv[] = {const_cast<char*>(QDTEST_DLOPEN_FORK_CHILD), const_cast<char*>(mode), nullptr};
  int ok = 0;
  std::string outcome = "exit 0";
  for (int i = 0; i < processes && outcome == "exit 0"; ++i) {
    pid_t child = 0;
    if (::posix_spawn(&child, QDTEST_DLOPEN_FORK_CHILD, nullptr, nullptr, argv, environ) != 0) return {"no spawn", ok};
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return {"no wait", ok};
    outcome = qdtest::child_outcome(status);
    if (outcome == "exit 0") ++ok;
  }
  return {outcome, ok};
}

// The library's first runtime call, made by one thread while the main thread forks behind a slow
// fork handler registered before the library was loaded; and forks from another thread all the
// while the library loads, then one after it. The first call and the load come once per process:
// a process each time.
TEST_F(HostDevice, ChildrenForkedDuringALoadedLibrarysLoadOrFirstCallUseTheDevice) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker)
    GTEST_SKIP() << "the program does not link the library, and a checker's runtime must come first in it";
  for (const auto& [mode, processes] : {std::pair<const char*, int>{nullptr, 100}, {"while-loading", 600}}) {
    const auto [outcome, ok] = run_loading_children(mode, processes);
    EXPECT_EQ(outcome, "exit 0") << (mode != nullptr ? mode : "first call") << ": after " << ok
                                 << " processes whose child did all its work (how it ended: on stderr)";
  }
}

constexpr int kForks = 300;
constexpr int kStreamMakers = 3;
constexpr int kElements = 64;

// What a forked child does, as an exit code: 0 when every step worked. Its grid goes to a new
// stream, whose thread reads the loaded modules at its first grid.
int on_a_new_stream() {
  std::vector<int> host(kElements);
  for (int i = 0; i < kElements; ++i) host[i] = 3 * i;
  int* in = nullptr;
  int* out = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&in), kElements * sizeof(int)) != cudaSuccess ||
      cudaMalloc(reinterpret_cast<void**>(&out), kElements * sizeof(int)) != cudaSuccess)
    return 10;
  if (cudaMemcpy(in, host.data(), kElements * sizeof(int), cudaMemcpyHostToDevice) != cudaSuccess) return 11;
  cudaStream_t s;
  if (cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess) return 12;
  hostdevice::launch<&qdft::add_one_kernel>(dim3(1), dim3(kElements), 0, s, static_cast<const int*>(in), out);
  if (cudaStreamSynchronize(s) != cudaSuccess) return 13;
  std::vector<int> back(kElements, -1);
  if (cudaMemcpy(back.data(), out, kElements * sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess) return 14;
  for (int i = 0; i < kElements; ++i)
    if (back[i] != 3 * i + 1) return 15;
  return cudaStreamDestroy(s) == cudaSuccess ? 0 : 16;
}

// In a child of the test: a library with kernels loaded later, as Python loads an extension (its
// thread-local block is one that each thread gets only at its first use, and that the device looks
// for, in every new thread, while it reads the loaded modules); threads that make a stream, run a
// one-block grid on it (on the stream's own thread) and destroy it, over and over; and `kForks`
// children forked meanwhile. 0 when each child did all its work; 1 when one did not (named on
// stderr; it ends the forks); the other threads' failed step otherwise.
int forks_while_streams_start() {
  if (::dlopen(QDHD_STRIDED_KERNELS, RTLD_NOW) == nullptr) return 2;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<int> failed_step{0};
  std::vector<std::thread> makers;
  for (int t = 0; t < kStreamMakers; ++t) {
    makers.emplace_back([&] {
      while (!stop.load()) {
        cudaStream_t s;
        if (cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess) failed_step = 101;
        hostdevice::launch<&qdft::busy_kernel>(dim3(1), dim3(32), 0, s, 100);
        if (cudaStreamSynchronize(s) != cudaSuccess) failed_step = 102;
        if (cudaStreamDestroy(s) != cudaSuccess) failed_step = 103;
        if (failed_step.load() != 0) return;
        ++rounds;
      }
    });
  }
  while (rounds.load() < 10 && failed_step.load() == 0) std::this_thread::yield();
  int failed = 0;
  for (int i = 0; i < kForks && failed == 0 && failed_step.load() == 0; ++i) {
    const pid_t child = ::fork();
    if (child < 0) break;
    if (child == 0) {
      ::alarm(10);
      ::_exit(on_a_new_stream());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || status != 0) {
      std::fprintf(stderr, "child %d of %d: %s (steps: on_a_new_stream)\n", i + 1, kForks,
                   qdtest::child_outcome(status).c_str());
      failed = 1;
    }
  }
  stop = true;
  for (std::thread& t : makers) t.join();
  return failed_step.load() != 0 ? failed_step.load() : failed;
}

TEST_F(HostDevice, ChildrenForkedWhileNewStreamsReadTheLoadedModulesLaunchOnANewStream) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker)
    GTEST_SKIP() << "the checkers' runtimes take no lock of their allocators around a fork, and a thread that "
                    "starts fills its allocator cache";
  EXPECT_EQ(qdtest::in_child(&forks_while_streams_start, 60), "exit 0")
      << "(exit 1: a child failed, on stderr above; 2: no library; 1xx: the other threads' step)";
}

}  // namespace
