// What the host device takes from the process and gives back, each case in a child process: a
// launch refused for its stacks, reported on its stream when the thread that made it has ended and
// stopping a graph's replay; the stacks of many streams' blocks against the kernel's limit on
// mappings; what a stream leaves behind; threads started with a small default stack size.
#include <dirent.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "failed_step.h"
#include "process_memory.h"
#include "support.h"

namespace qdr {

// Each thread reads what another wrote before the barrier: a block that ran without it shows.
__global__ void barrier_mirror_kernel(int* out, int tag) {
  __shared__ int ids[1024];
  ids[threadIdx.x] = tag + blockIdx.x * 1024 + threadIdx.x;
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = ids[blockDim.x - 1 - threadIdx.x];
}

__global__ void write_after_gate_kernel(const int* gate, int* out, int value) {
  volatile const int* const open = gate;
  while (*open == 0) __nanosleep(1000);
  out[0] = value;
}

__global__ void copy_kernel(const int* in, int* out) { out[0] = in[0]; }

__global__ void plain_kernel(int* out, int tag) {
  out[blockIdx.x * blockDim.x + threadIdx.x] = tag + blockIdx.x * 1024 + threadIdx.x;
}

// The usual grid-wide barrier: one thread of each block arrives and waits for every block, the
// others wait for it.
__global__ void grid_barrier_kernel(int* arrived, int* out, int blocks) {
  if (threadIdx.x == 0) {
    atomicAdd(arrived, 1);
    volatile int* const count = arrived;
    while (*count < blocks) __nanosleep(100);
  }
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = static_cast<int>(blockIdx.x);
}

}  // namespace qdr

namespace {

using qdtest::HostDevice;
using qdtest::mappings;

int failed(int step, const char* what, cudaError_t e = cudaSuccess) { return qdtest::failed_step("child", step, what, e); }

// What the kernels above write at `block`, `thread` for `tag`.
int expected(bool mirrored, int tag, int block, int threads, int thread) {
  return tag + block * 1024 + (mirrored ? threads - 1 - thread : thread);
}

bool written(const int* d_out, bool mirrored, int tag, int blocks, int threads) {
  const std::vector<int> out = qdtest::download(d_out, static_cast<std::size_t>(blocks) * threads);
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < threads; ++t)
      if (out[b * threads + t] != expected(mirrored, tag, b, threads, t)) return false;
  return true;
}

bool all_zero(const int* d_out, std::size_t n) { return qdtest::download(d_out, n) == std::vector<int>(n, 0); }

std::size_t max_map_count() {
  std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r");
  unsigned long limit = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &limit) != 1) limit = 0;
    std::fclose(f);
  }
  return limit;
}

// The kernel's mappings nearly all taken, as in refused_for_its_stacks (test_process.cpp): every
// other page of one reservation readable, 600 left (stacks for about 300 device threads).
class MappingShortage {
 public:
  bool take() {
    const std::size_t limit = max_map_count();
    if (limit == 0 || limit < mappings() + 2000) return false;
    const std::size_t pages = (limit - mappings() - 600) / 2 * 2;
    bytes_ = pages * 4096;
    taken_ = static_cast<char*>(::mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (taken_ == MAP_FAILED) {
      taken_ = nullptr;
      return false;
    }
    for (std::size_t i = 1; i < pages; i += 2) ::mprotect(taken_ + i * 4096, 4096, PROT_READ);
    return true;
  }
  void lift() {
    if (taken_ != nullptr) ::munmap(taken_, bytes_);
    taken_ = nullptr;
  }
  ~MappingShortage() { lift(); }

 private:
  char* taken_ = nullptr;
  std::size_t bytes_ = 0;
};

// The largest mapping count seen while it lives (sampled every 2 ms) and at its end.
class PeakMappings {
 public:
  PeakMappings()
      : sampler_([this] {
          while (!stop_.load()) {
            note(mappings());
            ::usleep(2000);
          }
        }) {}
  std::size_t finish() {
    if (sampler_.joinable()) {
      stop_.store(true);
      sampler_.join();
    }
    note(mappings());
    return peak_.load();
  }
  ~PeakMappings() { finish(); }

 private:
  void note(std::size_t n) {
    std::size_t p = peak_.load();
    while (n > p && !peak_.compare_exchange_weak(p, n)) {
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread sampler_;
};

// ---- a refused launch belongs to its stream ------------------------------------------------------

// (destroyed_then_device_sync: the stream is destroyed before anything synchronises with it.)
enum class Observer { stream_sync, device_sync, event_sync, event_query, destroyed_then_device_sync };

struct RefusalCase {
  bool legacy;  // the launch on stream 0, or on a created stream
  Observer observer;
};
std::string case_name(const RefusalCase& c) {
  static const char* const calls[] = {"StreamSynchronize", "DeviceSynchronize", "EventSynchronize", "EventQuery",
                                      "DestroyedThenDeviceSynchronize"};
  return std::string(c.legacy ? "LegacyStream" : "CreatedStream") + calls[static_cast<int>(c.observer)];
}
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << case_name(c); }

cudaError_t observe(Observer o, cudaStream_t s, cudaEvent_t e) {
  switch (o) {
    case Observer::stream_sync: return cudaStreamSynchronize(s);
    case Observer::device_sync:
    case Observer::destroyed_then_device_sync: return cudaDeviceSynchronize();
    case Observer::event_sync: return cudaEventSynchronize(e);
    case Observer::event_query: break;
  }
  cudaError_t r;
  while ((r = cudaEventQuery(e)) == cudaErrorNotReady) std::this_thread::yield();
  return r;
}

// A thread launches a block whose 1024 threads meet at a barrier where their stacks cannot be had,
// records an event after it and ends; the main thread's first call that covers the stream is told
// of the refusal, the next one is not, and no block of the grid ran.
int refusal_outlives_its_thread(RefusalCase c) {
  int* d_out = qdtest::device_alloc<int>(1024);
  cudaStream_t s = nullptr;
  cudaEvent_t e = nullptr;
  if (!c.legacy && cudaStreamCreate(&s) != cudaSuccess) return failed(2, "cudaStreamCreate");
  if (cudaEventCreate(&e) != cudaSuccess) return failed(3, "cudaEventCreate");
  // The stream's thread is started outside the shortage, with stacks for a small block only.
  hostdevice::launch<&qdr::barrier_mirror_kernel>(dim3(1), dim3(32), 0, s, d_out, 0);
  if (cudaStreamSynchronize(s) != cudaSuccess || !written(d_out, true, 0, 1, 32)) return failed(4, "a small block");
  if (cudaMemset(d_out, 0, 1024 * sizeof(int)) != cudaSuccess) return failed(5, "cudaMemset");

  MappingShortage shortage;
  if (!shortage.take()) return failed(6, "no shortage could be made");
  cudaError_t at_launch = cudaErrorUnknown;
  cudaError_t at_record = cudaErrorUnknown;
  std::thread launcher([&] {
    hostdevice::launch<&qdr::barrier_mirror_kernel>(dim3(1), dim3(1024), 0, s, d_out, 5);
    at_launch = cudaGetLastError();
    at_record = cudaEventRecord(e, s);
  });
  launcher.join();
  if (at_launch != cudaSuccess || at_record != cudaSuccess) return failed(7, "launch or record", at_launch);
  if (c.observer == Observer::destroyed_then_device_sync && cudaStreamDestroy(s) != cudaSuccess)
    return failed(10, "cudaStreamDestroy");
  const cudaError_t first = observe(c.observer, s, e);
  const cudaError_t second = observe(c.observer, s, e);
  shortage.lift();
  const bool untouched = all_zero(d_out, 1024);
  if (first != cudaErrorLaunchOutOfResources || second != cudaSuccess) {
    std::fprintf(stderr, "first call: %s, second: %s, grid %s\n", cudaGetErrorName(first), cudaGetErrorName(second),
                 untouched ? "did not run" : "ran (the shortage did not refuse it)");
    return 8;
  }
  if (!untouched) return failed(9, "the refused grid wrote its output");
  return 0;
}

class RefusalAfterItsThreadEnded : public HostDevice, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalAfterItsThreadEnded, IsReturnedOnceByTheNextCallCoveringItsStream) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker) GTEST_SKIP() << "the checkers' own mappings come first";
  EXPECT_EQ(qdtest::in_child([] { return refusal_outlives_its_thread(GetParam()); }, 30), "exit 0")
      << "(steps: refusal_outlives_its_thread)";
}

std::vector<RefusalCase> refusal_cases() {
  std::vector<RefusalCase> cases;
  for (const bool legacy : {false, true})
    for (const Observer o : {Observer::stream_sync, Observer::device_sync, Observer::event_sync, Observer::event_query})
      cases.push_back({legacy, o});
  cases.push_back({false, Observer::destroyed_then_device_sync});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Calls, RefusalAfterItsThreadEnded, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return case_name(info.param); });

// A replay whose first node is refused runs none of the nodes after it (which may read what the
// refused one was to write), and replays in full once the stacks can be had.
int graph_stops_at_a_refused_node() {
  int* d_a = qdtest::device_alloc<int>(1024);
  int* d_b = qdtest::device_alloc<int>(32);
  cudaStream_t s;
  if (cudaStreamCreate(&s) != cudaSuccess) return failed(2, "cudaStreamCreate");
  hostdevice::launch<&qdr::barrier_mirror_kernel>(dim3(1), dim3(32), 0, s, d_b, 0);
  if (cudaStreamSynchronize(s) != cudaSuccess) return failed(3, "a small block");
  if (cudaMemset(d_a, 0, 1024 * sizeof(int)) != cudaSuccess || cudaMemset(d_b, 0, 32 * sizeof(int)) != cudaSuccess)
    return failed(4, "cudaMemset");
  cudaGraph_t graph;
  cudaGraphExec_t exec;
  if (cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal) != cudaSuccess) return failed(5, "begin capture");
  hostdevice::launch<&qdr::barrier_mirror_kernel>(dim3(1), dim3(1024), 0, s, d_a, 3);
  hostdevice::launch<&qdr::plain_kernel>(dim3(1), dim3(32), 0, s, d_b, 9);
  if (cudaStreamEndCapture(s, &graph) != cudaSuccess || cudaGraphInstantiate(&exec, graph) != cudaSuccess)
    return failed(6, "capture");

  MappingShortage shortage;
  if (!shortage.take()) return failed(7, "no shortage could be made");
  if (cudaGraphLaunch(exec, s) != cudaSuccess) return failed(8, "cudaGraphLaunch");
  const cudaError_t refused = cudaStreamSynchronize(s);
  const cudaError_t after = cudaStreamSynchronize(s);
  shortage.lift();
  if (refused != cudaErrorLaunchOutOfResources || after != cudaSuccess) {
    std::fprintf(stderr, "synchronize: %s, then %s\n", cudaGetErrorName(refused), cudaGetErrorName(after));
    return 9;
  }
  if (!all_zero(d_a, 1024)) return failed(10, "the refused node ran");
  if (!all_zero(d_b, 32)) return failed(11, "the node after the refused one ran");
  if (cudaGraphLaunch(exec, s) != cudaSuccess || cudaStreamSynchronize(s) != cudaSuccess)
    return failed(12, "a replay with room for the stacks");
  if (!written(d_a, true, 3, 1, 1024) || !written(d_b, false, 9, 1, 32)) return failed(13, "the replay's results");
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
  return cudaStreamDestroy(s) == cudaSuccess ? 0 : failed(14, "cudaStreamDestroy");
}

TEST_F(HostDevice, AGraphReplayRunsNoNodeAfterARefusedOne) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker) GTEST_SKIP() << "the checkers' own mappings come first";
  EXPECT_EQ(qdtest::in_child(&graph_stops_at_a_refused_node, 30), "exit 0") << "(steps: graph_stops_at_a_refused_node)";
}

// ---- stacks for what runs at once ----------------------------------------------------------------

struct StreamsCase {
  const char* name;
  int streams;
  int grids;  // per stream, all queued before any is synchronised
  int blocks;
  int threads;
  bool barrier;
  std::size_t per_stream;  // mappings a stream may add, 0 where only the overall bound holds
};
void PrintTo(const StreamsCase& c, std::ostream* os) { *os << c.name; }

// Many streams' grids queued at once: each works, and the stacks their blocks take stay far below
// the kernel's limit, however many streams have work; a block without a barrier needs one stack
// per OS thread, not one per device thread.
int many_streams(const StreamsCase& c) {
  qdhd_set_worker_threads(2);  // (so that the workers' share does not depend on the cores)
  const std::size_t limit = max_map_count();
  if (limit == 0) return failed(2, "no vm.max_map_count");
  const std::size_t per_grid = static_cast<std::size_t>(c.blocks) * c.threads;
  int* d_out = qdtest::device_alloc<int>(per_grid * c.grids * c.streams);
  std::vector<cudaStream_t> streams(c.streams);
  for (cudaStream_t& s : streams)
    if (cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess) return failed(3, "cudaStreamCreate");
  PeakMappings peak;
  const std::size_t before = mappings();
  int failed_launches = 0;
  int failed_syncs = 0;
  cudaError_t first_error = cudaSuccess;
  for (int g = 0; g < c.grids; ++g) {
    for (int i = 0; i < c.streams; ++i) {
      int* out = d_out + (static_cast<std::size_t>(i) * c.grids + g) * per_grid;
      const int tag = (i * c.grids + g) * 4096;
      if (c.barrier)
        hostdevice::launch<&qdr::barrier_mirror_kernel>(dim3(c.blocks), dim3(c.threads), 0, streams[i], out, tag);
      else
        hostdevice::launch<&qdr::plain_kernel>(dim3(c.blocks), dim3(c.threads), 0, streams[i], out, tag);
      const cudaError_t e = cudaGetLastError();
      if (e != cudaSuccess && failed_launches++ == 0) first_error = e;
    }
  }
  for (cudaStream_t s : streams) {
    const cudaError_t e = cudaStreamSynchronize(s);
    if (e != cudaSuccess && failed_syncs++ == 0 && first_error == cudaSuccess) first_error = e;
  }
  const cudaError_t device = cudaDeviceSynchronize();
  const std::size_t highest = peak.finish();
  const std::size_t after = mappings();
  std::fprintf(stderr, "%s: mappings %zu before, %zu after, %zu at most (limit %zu); %d launches, %d synchronises",
               c.name, before, after, highest, limit, failed_launches, failed_syncs);
  std::fprintf(stderr, " failed\n");
  if (failed_launches > 0 || failed_syncs > 0 || device != cudaSuccess)
    return failed(4, "launches or synchronises", first_error != cudaSuccess ? first_error : device);
  for (int i = 0; i < c.streams; ++i)
    for (int g = 0; g < c.grids; ++g)
      if (!written(d_out + (static_cast<std::size_t>(i) * c.grids + g) * per_grid, c.barrier, (i * c.grids + g) * 4096,
                   c.blocks, c.threads))
        return failed(5, "results");
  if (highest >= limit / 2) return failed(6, "mappings reached half the limit");
  // (256 for the workers and the device's other threads.)
  if (c.per_stream > 0 && highest > before + c.per_stream * c.streams + 256)
    return failed(7, "blocks without a barrier took a stack per device thread");
  return 0;
}

class ManyStreams : public HostDevice, public ::testing::WithParamInterface<StreamsCase> {};

TEST_P(ManyStreams, RunTheirGridsWithinTheMappingLimit) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker) GTEST_SKIP() << "the checkers' own limits come first";
  const StreamsCase c = GetParam();
  EXPECT_EQ(qdtest::in_child([c] { return many_streams(c); }, 60), "exit 0") << "(steps: many_streams)";
}

INSTANTIATE_TEST_SUITE_P(Cases, ManyStreams,
                         ::testing::Values(StreamsCase{"BlocksOf1024WithoutABarrier", 64, 3, 4, 1024, false, 16},
                                           StreamsCase{"BlocksOf1024AtABarrier", 64, 3, 4, 1024, true, 0},
                                           StreamsCase{"Streams512BlocksOf64AtABarrier", 512, 1, 2, 64, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A grid whose blocks all wait for one another, which a GPU runs when they fit on it at once: the
// stacks of eight blocks of 1024 threads, all held together, fit in what the pool may map.
TEST_F(HostDevice, AGridWhoseBlocksAllWaitForEachOtherHasTheStacksOfEveryBlock) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker) GTEST_SKIP() << "the checkers' own limits come first";
  EXPECT_EQ(qdtest::in_child([] {
    ::setenv("QDHD_WATCHDOG_SECONDS", "10", 1);
    constexpr int kBlocks = 8;
    int* arrived = qdtest::device_alloc<int>(1);
    int* out = qdtest::device_alloc<int>(kBlocks * 1024);
    cudaMemset(arrived, 0, sizeof(int));
    hostdevice::launch<&qdr::grid_barrier_kernel>(dim3(kBlocks), dim3(1024), 0, nullptr, arrived, out, kBlocks);
    const cudaError_t e = cudaDeviceSynchronize();
    if (e != cudaSuccess) return failed(2, "the grid", e);
    const std::vector<int> blocks = qdtest::download(out, kBlocks * 1024);
    for (int i = 0; i < kBlocks * 1024; ++i)
      if (blocks[i] != i / 1024) return failed(3, "results");
    return 0;
  }, 60), "exit 0");
}

// Streams stay valid across a reset, and each round makes more: the stacks of 800 streams that
// each ran a block once must not use up the process's mappings.
int streams_across_resets() {
  qdhd_set_worker_threads(2);
  const std::size_t limit = max_map_count();
  if (limit == 0) return failed(2, "no vm.max_map_count");
  constexpr int kRounds = 200;
  constexpr int kStreams = 4;
  constexpr int kThreads = 64;
  PeakMappings peak;
  int failed_calls = 0;
  int first_round = -1;
  cudaError_t first_error = cudaSuccess;
  const auto check = [&](cudaError_t e, int round) {
    if (e == cudaSuccess) return;
    if (failed_calls++ == 0) {
      first_round = round;
      first_error = e;
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    int* d_out = nullptr;
    check(cudaMalloc(reinterpret_cast<void**>(&d_out), kStreams * kThreads * sizeof(int)), round);
    std::vector<cudaStream_t> streams(kStreams);
    for (cudaStream_t& s : streams) check(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), round);
    for (int i = 0; i < kStreams; ++i) {
      hostdevice::launch<&qdr::barrier_mirror_kernel>(dim3(1), dim3(kThreads), 0, streams[i], d_out + i * kThreads,
                                                      round * 8 + i);
      check(cudaGetLastError(), round);
    }
    for (cudaStream_t s : streams) check(cudaStreamSynchronize(s), round);
    if (failed_calls == 0)
      for (int i = 0; i < kStreams; ++i)
        if (!written(d_out + i * kThreads, true, round * 8 + i, 1, kThreads)) return failed(3, "results");
    check(cudaDeviceReset(), round);
  }
  const std::size_t highest = peak.finish();
  std::fprintf(stderr, "%d calls failed (the first in round %d: %s); mappings at most %zu (limit %zu)\n", failed_calls,
               first_round, cudaGetErrorName(first_error), highest, limit);
  if (failed_calls > 0) return 4;
  return highest < limit / 2 ? 0 : failed(5, "mappings reached half the limit");
}

TEST_F(HostDevice, StreamsMadeInEveryRoundBetweenResetsAllWork) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker) GTEST_SKIP() << "the checkers' own limits come first";
  EXPECT_EQ(qdtest::in_child(&streams_across_resets, 60), "exit 0") << "(steps: streams_across_resets)";
}

// KiB of the process's memory that is resident (0 if /proc cannot be read).
long resident_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long size = 0;
  long resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A stream made, used once and destroyed gives back everything its thread took: the process does
// not grow with the number of streams it has had (measured once the first 1000 have come and gone,
// and 9000 streams later).
int streams_come_and_go() {
  qdhd_set_worker_threads(2);
  int* d_out = qdtest::device_alloc<int>(64);
  long resident[2] = {0, 0};
  std::size_t mapped[2] = {0, 0};
  std::size_t bytes[2] = {0, 0};
  for (int i = 1; i <= 10000; ++i) {
    cudaStream_t s;
    if (cudaStreamCreate(&s) != cudaSuccess) return failed(2, "cudaStreamCreate");
    hostdevice::launch<&qdr::barrier_mirror_kernel>(dim3(1), dim3(64), 0, s, d_out, i);
    const cudaError_t e = cudaStreamSynchronize(s);
    if (e != cudaSuccess) return failed(3, "launch", e);
    if (cudaStreamDestroy(s) != cudaSuccess) return failed(4, "cudaStreamDestroy");
    if (i == 1000 || i == 10000) {
      resident[i == 10000] = resident_kib();
      mapped[i == 10000] = mappings();
      bytes[i == 10000] = qdtest::mapped_bytes() >> 20;
    }
  }
  if (!written(d_out, true, 10000, 1, 64)) return failed(5, "results");
  std::fprintf(stderr, "after 1000 streams and after 10000: resident %ld -> %ld KiB, mapped %zu -> %zu MiB,",
               resident[0], resident[1], bytes[0], bytes[1]);
  std::fprintf(stderr, " mappings %zu -> %zu\n", mapped[0], mapped[1]);
  if (resident[1] >= resident[0] + 8 * 1024) return failed(6, "resident memory grew with the streams");
  // (Room for two of the C library's thread arenas, 64 MiB each: no stream's thread may keep more.)
  if (bytes[1] >= bytes[0] + 128) return failed(7, "what the process maps grew with the streams");
  if (mapped[1] >= mapped[0] + 32) return failed(8, "mappings grew with the streams");
  return 0;
}

TEST_F(HostDevice, StreamsMadeUsedAndDestroyedOneAfterAnotherLeaveNothingBehind) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker)
    GTEST_SKIP() << "the checkers keep what freed memory and ended threads had";
  EXPECT_EQ(qdtest::in_child(&streams_come_and_go, 60), "exit 0") << "(steps: streams_come_and_go)";
}

int os_threads() {
  int n = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(tasks)) n += e->d_name[0] != '.';
    ::closedir(tasks);
  }
  return n;
}

// The same for a host thread's own stream: threads that launch on cudaStreamPerThread and end, one
// after another, some before they synchronise, leave no stream thread and no memory behind, and
// their work all ran.
int per_thread_streams_come_and_go() {
  qdhd_set_worker_threads(2);
  constexpr int kThreads = 1000;
  int* d_out = qdtest::device_alloc<int>(static_cast<std::size_t>(kThreads) * 32);
  int threads[2] = {0, 0};
  long resident[2] = {0, 0};
  std::size_t mapped[2] = {0, 0};
  for (int i = 0; i < kThreads; ++i) {
    std::atomic<int> step{0};
    std::thread([&] {
      hostdevice::launch<&qdr::plain_kernel>(dim3(1), dim3(32), 0, cudaStreamPerThread, d_out + i * 32, i * 32);
      if (cudaGetLastError() != cudaSuccess) step = 2;
      else if (i % 2 == 0 && cudaStreamSynchronize(cudaStreamPerThread) != cudaSuccess) step = 3;
    }).join();
    if (step != 0) return failed(step, step == 2 ? "launch" : "cudaStreamSynchronize");
    if (i == 100 || i == kThreads - 1) {
      if (cudaDeviceSynchronize() != cudaSuccess) return failed(4, "cudaDeviceSynchronize");
      threads[i != 100] = os_threads();
      resident[i != 100] = resident_kib();
      mapped[i != 100] = mappings();
    }
  }
  for (int i = 0; i < kThreads; ++i)
    if (!written(d_out + i * 32, false, i * 32, 1, 32)) return failed(5, "results");
  std::fprintf(stderr, "after 100 threads and after %d: threads %d -> %d, resident %ld -> %ld KiB, mappings %zu -> %zu\n",
               kThreads, threads[0], threads[1], resident[0], resident[1], mapped[0], mapped[1]);
  // (A thread just joined may still be listed for a moment.)
  if (threads[1] > threads[0] + 2) return failed(6, "stream threads stayed after their threads ended");
  if (resident[1] >= resident[0] + 8 * 1024) return failed(7, "resident memory grew with the threads");
  if (mapped[1] >= mapped[0] + 32) return failed(8, "mappings grew with the threads");
  return 0;
}

// A stream whose handle goes with work still queued (destroyed, or the per-thread stream of a
// thread that ends) returns at once, as on a GPU, while its work waits for a gate the program opens
// only afterwards; device synchronisation and the legacy stream still wait for that work.
enum class Gone { destroyed, thread_ended };
enum class Then { device_synchronize, legacy_stream };

struct GoneCase {
  const char* name;
  Gone gone;
  Then then;
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class StreamGoneWithWorkQueued : public HostDevice, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(StreamGoneWithWorkQueued, ReturnsAtOnceAndItsWorkIsStillWaitedFor) {
  const GoneCase c = GetParam();
  EXPECT_EQ(qdtest::in_child([&] {
    int* gate = nullptr;
    if (cudaHostAlloc(reinterpret_cast<void**>(&gate), sizeof(int), cudaHostAllocDefault) != cudaSuccess)
      return failed(2, "cudaHostAlloc");
    *gate = 0;
    int* d_value = qdtest::device_alloc<int>(2);
    if (c.gone == Gone::destroyed) {
      cudaStream_t s;
      if (cudaStreamCreate(&s) != cudaSuccess) return failed(2, "cudaStreamCreate");
      hostdevice::launch<&qdr::write_after_gate_kernel>(dim3(1), dim3(1), 0, s, gate, d_value, 9);
      if (cudaStreamDestroy(s) != cudaSuccess) return failed(3, "cudaStreamDestroy");
    } else {
      std::thread([&] {
        hostdevice::launch<&qdr::write_after_gate_kernel>(dim3(1), dim3(1), 0, cudaStreamPerThread, gate, d_value, 9);
      }).join();
    }
    // (Here before the gate opens: neither the destroy nor the thread's end waited for the work.)
    std::thread opener([gate] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      __atomic_store_n(gate, 1, __ATOMIC_RELEASE);
    });
    if (c.then == Then::legacy_stream)
      hostdevice::launch<&qdr::copy_kernel>(dim3(1), dim3(1), 0, nullptr, d_value, d_value + 1);
    const cudaError_t e = cudaDeviceSynchronize();
    opener.join();
    if (e != cudaSuccess) return failed(4, "cudaDeviceSynchronize", e);
    const std::vector<int> value = qdtest::download(d_value, 2);
    if (value[0] != 9) return failed(5, "the device's synchronisation did not wait for the work");
    if (c.then == Then::legacy_stream && value[1] != 9) return failed(6, "the legacy stream did not wait for the work");
    return 0;
  }, 20), "exit 0") << "(hung: the destroy or the thread's end waited for the work)";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamGoneWithWorkQueued,
    ::testing::Values(GoneCase{"DestroyedThenDeviceSynchronize", Gone::destroyed, Then::device_synchronize},
                      GoneCase{"DestroyedThenLegacyStream", Gone::destroyed, Then::legacy_stream},
                      GoneCase{"ThreadEndedThenDeviceSynchronize", Gone::thread_ended, Then::device_synchronize},
                      GoneCase{"ThreadEndedThenLegacyStream", Gone::thread_ended, Then::legacy_stream}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostDevice, ThreadsThatLaunchOnTheirOwnStreamAndEndLeaveNothingBehind) {
  if (qdtest::kMemoryChecker || qdtest::kRaceChecker)
    GTEST_SKIP() << "the checkers keep what freed memory and ended threads had";
  EXPECT_EQ(qdtest::in_child(&per_thread_streams_come_and_go, 60), "exit 0") << "(steps: per_thread_streams_come_and_go)";
}

// ---- threads started with a small default stack --------------------------------------------------

struct SmallStackCase {
  const char* name;
  const char* default_kib;  // for pthread_setattr_default_np in the child, or null
  rlim_t stack_limit;       // RLIMIT_STACK at the child's start, or 0 for as it is
};
void PrintTo(const SmallStackCase& c, std::ostream* os) { *os << c.name; }

// Threads that name no stack size get the process default, which a program or `ulimit -s` may set
// far below the static thread-local storage of a program with kernels: the child's own thread and
// a stream's thread start all the same (hostdevice/tests/small_stack_child.cpp says what it does).
class SmallDefaultStack : public HostDevice, public ::testing::WithParamInterface<SmallStackCase> {};

TEST_P(SmallDefaultStack, LeavesThreadsTheirStacksAndTheDeviceWorking) {
  const SmallStackCase c = GetParam();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // (Before the exec: the C library reads the default thread stack size as the program starts.)
    if (c.stack_limit != 0) {
      struct rlimit limit;
      ::getrlimit(RLIMIT_STACK, &limit);
      limit.rlim_cur = c.stack_limit;
      if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(126);
    }
    ::alarm(30);
    ::execl(QDTEST_SMALL_STACK_CHILD, QDTEST_SMALL_STACK_CHILD, c.default_kib, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(qdtest::child_outcome(status), "exit 0") << "(steps: small_stack_child.cpp)";
}

INSTANTIATE_TEST_SUITE_P(Cases, SmallDefaultStack,
                         ::testing::Values(SmallStackCase{"SetByTheProgramTo64KiB", "64", 0},
                                           SmallStackCase{"StackLimitOf256KiBAtStart", nullptr, 256 << 10}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
