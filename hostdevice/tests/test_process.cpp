// The host device through a process's life: children forked while other threads use the device,
// processes under an address-space limit (each in a child process, so that a hang or a death fails
// the test instead of the suite), and the kernel's limit on a process's mappings.
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "process_memory.h"
#include "spin_kernels.h"
#include "support.h"

#if defined(QDHD_SANITIZE_THREAD)
// The race checker's runtime ends a child of a multithreaded process when it starts a thread,
// unless told otherwise; the device starts its threads again in such a child (which the checker no
// longer checks).
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace qdp {

// Reverses each block's slice through shared memory: a wrong barrier or block order shows.
__global__ void reverse_slices_kernel(const int* in, int* out) {
  __shared__ int slice[64];
  const int base = blockIdx.x * blockDim.x;
  slice[threadIdx.x] = in[base + threadIdx.x];
  __syncthreads();
  out[base + threadIdx.x] = slice[blockDim.x - 1 - threadIdx.x] + 1;
}

// A block of many threads that meet at a barrier, long enough for every worker to take blocks.
// (Copy 1 is launched only where its first launch must come under a shortage.)
template <int Copy>
__global__ void barrier_sum_kernel(int* out, int rounds) {
  __shared__ int sums[1024];
  int sum = 0;
  for (int r = 0; r < rounds; ++r) sum += (r ^ threadIdx.x) & 7;
  sums[threadIdx.x] = sum;
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = sums[blockDim.x - 1 - threadIdx.x];
}

}  // namespace qdp

namespace {

using qdtest::HostDevice;
using qdtest::mapped_bytes;
using qdtest::mappings;

constexpr int kBlocks = 8;
constexpr int kThreads = 64;
constexpr int kElements = kBlocks * kThreads;

// What a child does with the device, as an exit code: 0 when every step worked.
int allocate_copy_and_launch() {
  const unsigned long long live = qdhd_counter("live_allocations");  // a child has the parent's too
  std::vector<int> in(kElements);
  for (int i = 0; i < kElements; ++i) in[i] = 3 * i;
  void* d_in = nullptr;
  void* d_out = nullptr;
  if (cudaMalloc(&d_in, kElements * sizeof(int)) != cudaSuccess) return 10;
  if (cudaMalloc(&d_out, kElements * sizeof(int)) != cudaSuccess) return 11;
  if (cudaMemcpy(d_in, in.data(), kElements * sizeof(int), cudaMemcpyHostToDevice) != cudaSuccess) return 12;
  hostdevice::launch<&qdp::reverse_slices_kernel>(dim3(kBlocks), dim3(kThreads), 0, nullptr,
                                                  static_cast<const int*>(d_in), static_cast<int*>(d_out));
  if (cudaGetLastError() != cudaSuccess) return 13;
  std::vector<int> out(kElements, -1);
  if (cudaMemcpy(out.data(), d_out, kElements * sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess) return 14;
  for (int b = 0; b < kBlocks; ++b)
    for (int t = 0; t < kThreads; ++t)
      if (out[b * kThreads + t] != in[b * kThreads + kThreads - 1 - t] + 1) return 15;
  // A spin-wait completes: preemption works in the child too.
  for (int seed = 1; seed <= 4; ++seed) {
    qdhd_set_schedule_seed(seed);
    if (cudaMemset(d_in, 0, sizeof(int)) != cudaSuccess) return 16;
    hostdevice::launch<&qdspin::spin_handoff_kernel>(dim3(1), dim3(64), 0, nullptr, static_cast<int*>(d_in),
                                                  static_cast<int*>(d_out));
    if (cudaMemcpy(out.data(), d_out, 32 * sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess) return 17;
    for (int i = 0; i < 32; ++i)
      if (out[i] != 1) return 18;
  }
  if (cudaFree(d_in) != cudaSuccess || cudaFree(d_out) != cudaSuccess) return 19;
  if (qdhd_counter("live_allocations") != live) return 20;
  return 0;
}

// Locks held by the parent's other threads at the fork (the allocator's, a stream's, the worker
// pool's, an event's) must not reach the child, nor must it wait for their work.
TEST_F(HostDevice, ChildrenForkedWhileAnotherThreadUsesTheDeviceAllocateCopyAndLaunch) {
#if defined(QDHD_SANITIZE_THREAD) && !defined(__clang__)
  GTEST_SKIP() << "g++'s race checker takes a thread started in such a child for a thread of the parent's";
#endif
  ASSERT_EQ(allocate_copy_and_launch(), 0) << "before any fork";
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread churn([&] {
    cudaStream_t s;
    cudaEvent_t e;
    cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
    cudaEventCreate(&e);
    std::vector<int> host(kElements, 1);
    while (!stop.load()) {
      void* d = nullptr;
      void* pinned = nullptr;
      if (cudaMalloc(&d, kElements * sizeof(int)) != cudaSuccess) break;
      cudaHostAlloc(&pinned, 4096, cudaHostAllocDefault);
      cudaMemcpyAsync(d, host.data(), kElements * sizeof(int), cudaMemcpyHostToDevice, s);
      hostdevice::launch<&qdp::reverse_slices_kernel>(dim3(kBlocks), dim3(kThreads), 0, s,
                                                      static_cast<const int*>(d), static_cast<int*>(d));
      cudaEventRecord(e, s);
      cudaFreeHost(pinned);
      cudaFree(d);
      ++rounds;
    }
    cudaEventDestroy(e);
    cudaStreamDestroy(s);
  });
  // The memory checker's runtime takes no lock of its allocator around a fork: a child forked while
  // another thread fills its allocator cache, as a thread does many times as it starts, waits for
  // that lock for good. The forks start once the other thread has settled.
  while (qdtest::kMemoryChecker && rounds.load() < 20) std::this_thread::yield();
  std::vector<std::string> outcomes;
  for (int i = 0; i < 40; ++i) outcomes.push_back(qdtest::in_child(&allocate_copy_and_launch, 2));
  stop = true;
  churn.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(40, "exit 0"));
  EXPECT_EQ(allocate_copy_and_launch(), 0) << "the parent after the forks";
}

// Every lock a child can meet is taken around the fork, also the ones held at every grid start:
// 100 children forked while four threads launch grids, make streams and events, capture graphs and
// allocate (hostdevice/tests/fork_child.cpp, where each sigaction call, made under the lock of the
// fault-handler check, takes longer), and none of them sees another thread's capture.
TEST_F(HostDevice, ChildrenForkedWhileOtherThreadsLaunchCaptureAndAllocateDoAllTheirWork) {
#if defined(QDHD_SANITIZE_THREAD) && !defined(__clang__)
  GTEST_SKIP() << "g++'s race checker takes a thread started in such a child for a thread of the parent's";
#endif
  char* const argv[] = {const_cast<char*>(QDTEST_FORK_CHILD), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, QDTEST_FORK_CHILD, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(qdtest::child_outcome(status), "exit 0") << "(what failed: on stderr above)";
}

// The device's address range fits the limit with room for the rest of the process: allocations,
// copies and a launch work, an access past an allocation still faults, and freed room is reused
// where nothing else is left (hostdevice/tests/limit_child.cpp says what it does).
class AddressSpaceLimit : public HostDevice, public ::testing::WithParamInterface<int> {};

TEST_P(AddressSpaceLimit, AllocationsCopiesAndALaunchWork) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker)
    GTEST_SKIP() << "the checkers' shadow memory alone passes any such limit";
  const rlim_t bytes = static_cast<rlim_t>(GetParam()) << 30;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const struct rlimit limit = {bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
    ::alarm(60);
    ::execl(QDTEST_LIMIT_CHILD, QDTEST_LIMIT_CHILD, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(qdtest::child_outcome(status), "exit 0")
      << "under a limit of " << GetParam() << " GiB (step numbers: limit_child.cpp)";
}
INSTANTIATE_TEST_SUITE_P(GiB, AddressSpaceLimit, ::testing::Values(1, 3),
                         [](const auto& info) { return std::to_string(info.param) + "GiB"; });

// Each device thread's stack and its guard page are two mappings, and an OS thread keeps the stacks
// of the largest block it ran: workers enough to run blocks of 1024 threads side by side must not
// pass the kernel's limit on mappings (vm.max_map_count), whatever number was asked for.
TEST_F(HostDevice, ManyWorkersRunLargeBlocksWithinTheMappingLimit) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker) GTEST_SKIP() << "the checkers' own limits come first";
  constexpr int kBlockThreads = 1024;
  constexpr int kManyBlocks = 256;
  constexpr int kRounds = 4000;
  qdhd_set_worker_threads(40);
  int* d_out = qdtest::device_alloc<int>(kManyBlocks * kBlockThreads);
  hostdevice::launch<&qdp::barrier_sum_kernel<0>>(dim3(kManyBlocks), dim3(kBlockThreads), 0, nullptr, d_out, kRounds);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << qdhd_last_fault();
  const std::vector<int> out = qdtest::download(d_out, kManyBlocks * kBlockThreads);
  for (int b = 0; b < kManyBlocks; ++b) {
    for (int t = 0; t < kBlockThreads; ++t) {
      int sum = 0;
      for (int r = 0; r < kRounds; ++r) sum += (r ^ (kBlockThreads - 1 - t)) & 7;
      ASSERT_EQ(out[b * kBlockThreads + t], sum) << "block " << b << " thread " << t;
      if (b > 0) break;  // the same in every block
    }
  }
  cudaFree(d_out);
}

// Whether the block of `threads` wrote what barrier_sum_kernel writes with `rounds`.
bool sums_right(const int* d_out, int threads, int rounds) {
  const std::vector<int> out = qdtest::download(d_out, threads);
  for (int t = 0; t < threads; ++t) {
    int sum = 0;
    for (int r = 0; r < rounds; ++r) sum += (r ^ (threads - 1 - t)) & 7;
    if (out[t] != sum) return false;
  }
  return true;
}

enum class Shortage { address_space, mappings };

// In a child: a block whose 1024 threads all meet at a barrier, launched where a stack for each of
// them cannot be had (under an address-space limit, or with the mappings the kernel allows nearly
// all taken), is refused with cudaErrorLaunchOutOfResources before any of it runs, reported once, by
// the first synchronising call that covers its stream, whichever thread makes it; it leaves the
// process's mappings as they were, and the device works on: a smaller block at once, the large one
// once there is room again. With Copy 1 the refused launch is its kernel's first, which the device
// knows nothing of yet (an address-space limit set after the device's first launches, of another
// kernel).
// The exit code is the failed step.
template <int Copy>
int refused_for_its_stacks(Shortage shortage) {
  constexpr int kRounds = 4;
  int* d_out = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&d_out), 1024 * sizeof(int)) != cudaSuccess) return 2;
  hostdevice::launch<&qdp::barrier_sum_kernel<0>>(dim3(1), dim3(32), 0, nullptr, d_out, kRounds);
  if (cudaDeviceSynchronize() != cudaSuccess || !sums_right(d_out, 32, kRounds)) return 3;
  if (cudaMemset(d_out, 0, 1024 * sizeof(int)) != cudaSuccess) return 4;

  struct rlimit unlimited;
  ::getrlimit(RLIMIT_AS, &unlimited);
  char* taken = nullptr;
  std::size_t taken_bytes = 0;
  if (shortage == Shortage::address_space) {
    struct rlimit tight = unlimited;
    tight.rlim_cur = mapped_bytes() + (std::size_t(64) << 20);  // a quarter of what the stacks take
    if (::setrlimit(RLIMIT_AS, &tight) != 0) return 5;
  } else {
    // Every other page of one reservation made readable is a mapping each; 600 are left (room for
    // the stacks of a block of about 300 threads).
    std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r");
    unsigned long limit = 0;
    if (f == nullptr || std::fscanf(f, "%lu", &limit) != 1) return 5;
    std::fclose(f);
    const std::size_t pages = (limit - mappings() - 600) / 2 * 2;
    taken_bytes = pages * 4096;
    taken = static_cast<char*>(::mmap(nullptr, taken_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (taken == MAP_FAILED) return 5;
    for (std::size_t i = 1; i < pages; i += 2) ::mprotect(taken + i * 4096, 4096, PROT_READ);
  }
  // Another host thread's synchronising call is told of it: the refusal is the stream's. (The thread
  // is made, and has synchronised once, before the mappings are counted, and ends at the step's
  // end.)
  struct OtherThread {
    std::atomic<int> stage{0};  // 1: synchronised once, 2: go on, 3: synchronised again, 4: end
    cudaError_t error = cudaErrorUnknown;
    std::thread t;
    void wait_for(int s) {
      while (stage.load() < s) std::this_thread::yield();
    }
    ~OtherThread() {
      stage.store(4);
      if (t.joinable()) t.join();
    }
  } other;
  other.t = std::thread([&other] {
    other.error = cudaDeviceSynchronize();
    other.stage.store(1);
    other.wait_for(2);
    if (other.error == cudaSuccess) other.error = cudaDeviceSynchronize();
    else other.error = cudaErrorUnknown;
    other.stage.store(3);
    other.wait_for(4);
  });
  other.wait_for(1);
  const std::size_t bytes_before = mapped_bytes();
  const std::size_t mappings_before = mappings();
  hostdevice::launch<&qdp::barrier_sum_kernel<Copy>>(dim3(1), dim3(1024), 0, nullptr, d_out, kRounds);
  const cudaError_t at_launch = cudaGetLastError();
  other.stage.store(2);
  other.wait_for(3);
  const cudaError_t at_sync = cudaDeviceSynchronize();
  const cudaError_t last = cudaGetLastError();
  if (at_launch != cudaSuccess || other.error != cudaErrorLaunchOutOfResources || at_sync != cudaSuccess ||
      last != cudaSuccess) {
    std::fprintf(stderr, "launch: %s, another thread's synchronize: %s, this thread's: %s (%s)\n",
                 cudaGetErrorName(at_launch), cudaGetErrorName(other.error), cudaGetErrorName(at_sync),
                 qdhd_last_fault());
    return 6;
  }
  if (cudaGetLastError() != cudaSuccess || cudaDeviceSynchronize() != cudaSuccess) return 7;
  // (Up to a page of the heap's growth: what the refused launch's stacks would take is far more.)
  if (mappings() != mappings_before || mapped_bytes() > bytes_before + 4096) {
    std::fprintf(stderr, "mappings %zu -> %zu, mapped bytes %zu -> %zu\n", mappings_before, mappings(), bytes_before,
                 mapped_bytes());
    return 8;
  }
  if (qdtest::download(d_out, 1024) != std::vector<int>(1024, 0)) return 9;  // no block of it ran
  hostdevice::launch<&qdp::barrier_sum_kernel<Copy>>(dim3(1), dim3(32), 0, nullptr, d_out, kRounds);
  if (cudaGetLastError() != cudaSuccess || cudaDeviceSynchronize() != cudaSuccess || !sums_right(d_out, 32, kRounds))
    return 10;
  if (taken != nullptr) ::munmap(taken, taken_bytes);
  ::setrlimit(RLIMIT_AS, &unlimited);
  hostdevice::launch<&qdp::barrier_sum_kernel<Copy>>(dim3(1), dim3(1024), 0, nullptr, d_out, kRounds);
  if (cudaDeviceSynchronize() != cudaSuccess || !sums_right(d_out, 1024, kRounds)) return 11;
  return cudaFree(d_out) == cudaSuccess ? 0 : 12;
}

TEST_F(HostDevice, ALaunchWithoutRoomForItsStacksIsRefusedAndLeavesNoStickyError) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker)
    GTEST_SKIP() << "the checkers' shadow memory passes any address-space limit, and their own mappings come first";
  for (const Shortage shortage : {Shortage::address_space, Shortage::mappings}) {
    const char* const under =
        shortage == Shortage::address_space ? "under an address-space limit" : "with the mappings nearly all taken";
    EXPECT_EQ(qdtest::in_child([&] { return refused_for_its_stacks<0>(shortage); }, 60), "exit 0")
        << under << " (steps: refused_for_its_stacks)";
    if (shortage == Shortage::address_space)
      EXPECT_EQ(qdtest::in_child([&] { return refused_for_its_stacks<1>(shortage); }, 60), "exit 0")
          << under << ", the kernel's first launch (steps: refused_for_its_stacks)";
  }
}

}  // namespace
