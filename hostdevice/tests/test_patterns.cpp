// Correct but delicate patterns run without a report (no false alarms), and schedules reach hazards
// that lie several scheduling points apart.
#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>

#include <hostdevice/ptx.h>

#include "support.h"

namespace qdpat {

// Lanes that take the branch add their count with one atomic per group of lanes.
__global__ void aggregated_count_kernel(const int* keys, unsigned* counter, unsigned* slots) {
  const unsigned lane = threadIdx.x % 32;
  if (keys[blockIdx.x * blockDim.x + threadIdx.x] % 3 == 0) {
    const unsigned mask = __activemask();
    const int leader = __ffs(mask) - 1;
    unsigned base = 0;
    if (static_cast<int>(lane) == leader) base = atomicAdd(counter, __popc(mask));
    base = __shfl_sync(mask, base, leader);
    const unsigned rank = __popc(mask & ((1u << lane) - 1));
    slots[base + rank] = blockIdx.x * blockDim.x + threadIdx.x;
  }
}

// Warp 1 waits for a flag that warp 0 raises only after its own barrier-free work.
__global__ void warp_handoff_kernel(volatile int* data, int* flag, int* out) {
  if (threadIdx.x == 0) {
    data[0] = 1234;
    __threadfence_block();
    atomicExch(flag, 1);
  }
  if (threadIdx.x == 32) {
    while (atomicAdd(flag, 0) == 0) {
    }
    __threadfence_block();
    *out = data[0];
  }
}

// Block 0 waits for the last block of a grid small enough to be resident at once.
__global__ void block_handoff_kernel(int* flag, int* out) {
  if (threadIdx.x != 0) return;
  if (blockIdx.x == 0) {
    while (atomicOr(flag, 0) == 0) __nanosleep(100);
    *out = 1;
  } else if (blockIdx.x == gridDim.x - 1) {
    atomicExch(flag, 1);
  }
}

// A plain counter guarded by a spin lock.
__global__ void spin_lock_kernel(int* lock, int* counter) {
  for (int round = 0; round < 3; ++round) {
    while (atomicCAS(lock, 0, 1) != 0) {
    }
    __threadfence();
    *counter += 1;
    __threadfence();
    atomicExch(lock, 0);
  }
}

// The last block to finish adds up every block's partial sum.
__global__ void last_block_kernel(const int* in, int* partial, unsigned* done, int* total) {
  __shared__ int sum;
  __shared__ bool last;
  if (threadIdx.x == 0) sum = 0;
  __syncthreads();
  atomicAdd(&sum, in[blockIdx.x * blockDim.x + threadIdx.x]);
  __syncthreads();
  if (threadIdx.x == 0) {
    partial[blockIdx.x] = sum;
    __threadfence();
    last = atomicInc(done, gridDim.x) == gridDim.x - 1;
  }
  __syncthreads();
  if (last && threadIdx.x == 0) {
    int t = 0;
    for (unsigned b = 0; b < gridDim.x; ++b) t += static_cast<volatile int*>(partial)[b];
    *total = t;
  }
}

// Two half-warp groups shuffle within their own masks in divergent branches.
__global__ void split_mask_kernel(int* out) {
  const unsigned lane = threadIdx.x % 32;
  int v = static_cast<int>(lane);
  if (lane < 16) {
    for (int o = 8; o > 0; o >>= 1) v += __shfl_xor_sync(0x0000ffffu, v, o);
  } else {
    for (int o = 8; o > 0; o >>= 1) v += __shfl_xor_sync(0xffff0000u, v, o);
  }
  out[threadIdx.x] = v;
}

// Each thread stages its slice with cp.async, waits for its copies, then the block meets at a barrier
// before reading its neighbour's slice.
__global__ void staged_copy_kernel(const float4* in, float* out) {
  __shared__ float4 stage[64];
  quandrel::ptx::cp_async_cg16(&stage[threadIdx.x], &in[threadIdx.x]);
  quandrel::ptx::cp_async_commit();
  quandrel::ptx::cp_async_wait<0>();
  __syncthreads();
  out[threadIdx.x] = stage[(threadIdx.x + 1) % 64].x;
}

// Phase 1 reads the other warp's value; phase 2 reuses the scratch. `reuse_barrier` is the barrier
// between the two that a buggy version leaves out; the collectives in between keep the two accesses
// several scheduling points apart.
__global__ void phase_reuse_kernel(int* out, int reuse_barrier) {
  __shared__ int scratch[64];
  const int tid = threadIdx.x;
  scratch[tid] = tid;
  __syncthreads();
  const int other = scratch[(tid + 32) % 64];
  __syncwarp();
  __syncwarp();
  __syncwarp();
  if (reuse_barrier) __syncthreads();
  scratch[tid] = -1;
  __syncthreads();
  out[blockIdx.x * 64 + tid] = other;
}

// Warp 1 spins on a plain volatile load (no atomic, fence or sleep in the loop) until warp 0 has done
// its work and raised the flag; then the block meets at a barrier.
__global__ void volatile_warp_handoff_kernel(int* data, int* flag, int* out) {
  volatile int* const ready = flag;
  if (threadIdx.x == 0) {
    int acc = 0;
    for (int i = 0; i < 4000; ++i) acc = acc * 31 + i;
    data[0] = acc;
    __threadfence_block();
    *ready = 1;
  } else if (threadIdx.x >= 32) {
    while (*ready == 0) {
    }
    __threadfence_block();
    out[threadIdx.x - 32] = static_cast<volatile int*>(data)[0];
  }
  __syncthreads();
}

// Block 0 spins on a plain volatile load for the data the last block of a small grid publishes.
__global__ void volatile_block_handoff_kernel(int* data, int* flag, int* out) {
  volatile int* const ready = flag;
  if (blockIdx.x == 0) {
    if (threadIdx.x == 0) {
      while (*ready == 0) {
      }
      __threadfence();
      for (int i = 0; i < 32; ++i) out[i] = static_cast<volatile int*>(data)[i];
    }
  } else if (blockIdx.x == gridDim.x - 1) {
    data[threadIdx.x] = static_cast<int>(threadIdx.x) * 7 + 1;
    __syncthreads();
    if (threadIdx.x == 0) {
      __threadfence();
      *ready = 1;
    }
  }
}

// Long loops with no scheduling point, their state in vector and integer registers; every thread
// then reads its neighbour's results across a barrier.
__host__ __device__ inline void long_compute(unsigned tid, float* lanes, unsigned* hash) {
  float v[8];
  unsigned h = tid * 2654435761u + 1;
  for (int k = 0; k < 8; ++k) v[k] = static_cast<float>(k + tid);
  for (int it = 0; it < 6000000; ++it) {
    for (int k = 0; k < 8; ++k) v[k] = v[k] * 0.999999f + static_cast<float>(k + 1) * 1e-3f;
    h = (h ^ static_cast<unsigned>(it)) * 16777619u;
  }
  for (int k = 0; k < 8; ++k) lanes[k] = v[k];
  *hash = h;
}

__global__ void long_compute_kernel(float* lanes, unsigned* hashes, unsigned* neighbour) {
  const unsigned tid = threadIdx.x;
  long_compute(tid, lanes + 8 * tid, hashes + tid);
  __syncthreads();
  neighbour[tid] = static_cast<volatile unsigned*>(hashes)[(tid + 1) % blockDim.x];
}

// Each thread looks up its per-thread value again and again with no scheduling point, so that it is
// preempted in the middle of lookups: every lookup must still find the thread's own value.
struct LookupOwner {
  unsigned thread_plus_one;
};
__global__ void per_thread_lookups_kernel(unsigned* misses) {
  unsigned missed = 0;
  for (int it = 0; it < 60000000; ++it) {
    LookupOwner& mine = hostdevice::per_thread<LookupOwner>();
    if (mine.thread_plus_one == 0) mine.thread_plus_one = threadIdx.x + 1;
    missed += mine.thread_plus_one != threadIdx.x + 1 ? 1u : 0u;
    asm volatile("" ::: "memory");  // (a fresh lookup every time round)
  }
  misses[threadIdx.x] = missed;
}

// A spin that nothing ends, alone (`trap_lane` < 0) or while another thread of the block traps.
__global__ void endless_volatile_spin_kernel(int* flag, int trap_lane) {
  volatile int* const ready = flag;
  if (static_cast<int>(threadIdx.x) == trap_lane) __trap();
  while (*ready == 0) {
  }
}

__global__ void produce_kernel(int* data) { data[threadIdx.x] = static_cast<int>(threadIdx.x) * 3; }
__global__ void consume_kernel(const int* data, int* out) { out[threadIdx.x] = data[threadIdx.x] + 1; }

}  // namespace qdpat

namespace {

using qdtest::device_alloc;
using qdtest::download;
using qdtest::HostDevice;
using qdtest::upload;

struct PatternCase {
  const char* name;
  // Runs the pattern and checks its result; the fixture checks that nothing faulted.
  void (*run)();
  int workers;
  // Needs device threads to be preempted, which the race checker's build does not do.
  bool preempts = false;
};

void aggregated_count() {
  std::vector<int> keys(256);
  for (int i = 0; i < 256; ++i) keys[i] = i * 7 + 1;
  int* dkeys = upload(keys);
  unsigned* counter = device_alloc<unsigned>(1);
  unsigned* slots = device_alloc<unsigned>(256);
  cudaMemset(counter, 0, 4);
  hostdevice::launch<&qdpat::aggregated_count_kernel>(dim3(2), dim3(128), 0, nullptr, dkeys, counter, slots);
  const unsigned n = download(counter, 1)[0];
  int expected = 0;
  for (int k : keys) expected += k % 3 == 0;
  ASSERT_EQ(n, static_cast<unsigned>(expected));
  std::vector<unsigned> got = download(slots, n);
  std::sort(got.begin(), got.end());
  for (unsigned i = 0, j = 0; i < 256; ++i)
    if (keys[i] % 3 == 0) EXPECT_EQ(got[j++], i);
  cudaFree(dkeys);
  cudaFree(counter);
  cudaFree(slots);
}

void warp_handoff() {
  int* data = device_alloc<int>(1);
  int* flag = device_alloc<int>(1);
  int* out = device_alloc<int>(1);
  for (int seed = 1; seed <= 8; ++seed) {
    qdhd_set_schedule_seed(seed);
    cudaMemset(flag, 0, 4);
    hostdevice::launch<&qdpat::warp_handoff_kernel>(dim3(1), dim3(64), 0, nullptr, data, flag, out);
    EXPECT_EQ(download(out, 1)[0], 1234) << seed;
  }
  cudaFree(data);
  cudaFree(flag);
  cudaFree(out);
}

void block_handoff() {
  int* flag = device_alloc<int>(1);
  int* out = device_alloc<int>(1);
  for (int seed = 1; seed <= 4; ++seed) {
    qdhd_set_schedule_seed(seed);
    cudaMemset(flag, 0, 4);
    cudaMemset(out, 0, 4);
    hostdevice::launch<&qdpat::block_handoff_kernel>(dim3(6), dim3(32), 0, nullptr, flag, out);
    EXPECT_EQ(download(out, 1)[0], 1) << seed;
  }
  cudaFree(flag);
  cudaFree(out);
}

void spin_lock() {
  int* lock = device_alloc<int>(2);
  cudaMemset(lock, 0, 8);
  hostdevice::launch<&qdpat::spin_lock_kernel>(dim3(4), dim3(96), 0, nullptr, lock, lock + 1);
  EXPECT_EQ(download(lock + 1, 1)[0], 4 * 96 * 3);
}

void last_block() {
  std::vector<int> in(16 * 64);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int>(i % 97);
  int* din = upload(in);
  int* partial = device_alloc<int>(16);
  unsigned* done = device_alloc<unsigned>(1);
  int* total = device_alloc<int>(1);
  cudaMemset(done, 0, 4);
  hostdevice::launch<&qdpat::last_block_kernel>(dim3(16), dim3(64), 0, nullptr, din, partial, done, total);
  EXPECT_EQ(download(total, 1)[0], std::accumulate(in.begin(), in.end(), 0));
  EXPECT_EQ(download(done, 1)[0], 16u);
  cudaFree(din);
  cudaFree(partial);
  cudaFree(done);
  cudaFree(total);
}

void split_mask() {
  int* out = device_alloc<int>(64);
  hostdevice::launch<&qdpat::split_mask_kernel>(dim3(1), dim3(64), 0, nullptr, out);
  const std::vector<int> v = download(out, 64);
  for (int t = 0; t < 64; ++t) EXPECT_EQ(v[t], (t % 32) < 16 ? 120 : 376) << t;
  cudaFree(out);
}

void staged_copy() {
  std::vector<float> in(256);
  for (int i = 0; i < 256; ++i) in[i] = static_cast<float>(i);
  float* din = upload(in);
  float* out = device_alloc<float>(64);
  hostdevice::launch<&qdpat::staged_copy_kernel>(dim3(1), dim3(64), 0, nullptr, reinterpret_cast<const float4*>(din),
                                                 out);
  const std::vector<float> v = download(out, 64);
  for (int t = 0; t < 64; ++t) EXPECT_EQ(v[t], static_cast<float>(4 * ((t + 1) % 64))) << t;
  cudaFree(din);
  cudaFree(out);
}

// The consumer's stream waits for an event recorded after the producer, on a stream held back by a
// gate until the consumer is queued: only the event orders the two.
void event_ordered() {
  cudaStream_t a, b;
  ASSERT_EQ(cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
  cudaEvent_t produced;
  ASSERT_EQ(cudaEventCreateWithFlags(&produced, cudaEventDisableTiming), cudaSuccess);
  int* data = device_alloc<int>(32);
  int* out = device_alloc<int>(32);
  {
    qdtest::Gate gate;
    gate.hold(a);
    hostdevice::launch<&qdpat::produce_kernel>(dim3(1), dim3(32), 0, a, data);
    cudaEventRecord(produced, a);
    cudaStreamWaitEvent(b, produced, 0);
    hostdevice::launch<&qdpat::consume_kernel>(dim3(1), dim3(32), 0, b, data, out);
    gate.open();
    EXPECT_EQ(cudaStreamSynchronize(b), cudaSuccess);
  }
  const std::vector<int> v = download(out, 32);
  for (int t = 0; t < 32; ++t) EXPECT_EQ(v[t], 3 * t + 1);
  cudaEventDestroy(produced);
  cudaStreamDestroy(a);
  cudaStreamDestroy(b);
  cudaFree(data);
  cudaFree(out);
}

void volatile_warp_handoff() {
  int* data = device_alloc<int>(1);
  int* flag = device_alloc<int>(1);
  int* out = device_alloc<int>(32);
  int expected = 0;
  for (int i = 0; i < 4000; ++i) expected = expected * 31 + i;
  for (int seed = 1; seed <= 4; ++seed) {
    qdhd_set_schedule_seed(seed);
    cudaMemset(flag, 0, 4);
    cudaMemset(out, 0, 32 * 4);
    hostdevice::launch<&qdpat::volatile_warp_handoff_kernel>(dim3(1), dim3(64), 0, nullptr, data, flag, out);
    const std::vector<int> v = download(out, 32);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(v[i], expected) << "seed " << seed << " lane " << i;
  }
  cudaFree(data);
  cudaFree(flag);
  cudaFree(out);
}

void volatile_block_handoff() {
  int* data = device_alloc<int>(32);
  int* flag = device_alloc<int>(1);
  int* out = device_alloc<int>(32);
  for (int seed = 1; seed <= 4; ++seed) {
    qdhd_set_schedule_seed(seed);
    cudaMemset(flag, 0, 4);
    cudaMemset(out, 0, 32 * 4);
    hostdevice::launch<&qdpat::volatile_block_handoff_kernel>(dim3(6), dim3(32), 0, nullptr, data, flag, out);
    const std::vector<int> v = download(out, 32);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(v[i], i * 7 + 1) << "seed " << seed << " element " << i;
  }
  cudaFree(data);
  cudaFree(flag);
  cudaFree(out);
}

// Threads interrupted in the middle of their loops resume with every register as they left it.
void long_compute_preempted() {
  const unsigned threads = 4;
  float* lanes = device_alloc<float>(8 * threads);
  unsigned* hashes = device_alloc<unsigned>(threads);
  unsigned* neighbour = device_alloc<unsigned>(threads);
  hostdevice::launch<&qdpat::long_compute_kernel>(dim3(1), dim3(threads), 0, nullptr, lanes, hashes, neighbour);
  const std::vector<float> got = download(lanes, 8 * threads);
  const std::vector<unsigned> got_hash = download(hashes, threads);
  const std::vector<unsigned> got_neighbour = download(neighbour, threads);
  std::vector<float> want(8 * threads);
  std::vector<unsigned> want_hash(threads);
  for (unsigned t = 0; t < threads; ++t) qdpat::long_compute(t, want.data() + 8 * t, want_hash.data() + t);
  for (unsigned i = 0; i < 8 * threads; ++i) EXPECT_EQ(got[i], want[i]) << i;
  for (unsigned t = 0; t < threads; ++t) {
    EXPECT_EQ(got_hash[t], want_hash[t]) << t;
    EXPECT_EQ(got_neighbour[t], want_hash[(t + 1) % threads]) << t;
  }
  EXPECT_GT(qdhd_counter("preemptions"), 0u) << "the loops ran through without being interrupted";
  cudaFree(lanes);
  cudaFree(hashes);
  cudaFree(neighbour);
}

// A preempted thread resumes its per-thread lookup with its own value, not the last one another
// thread looked up meanwhile.
void per_thread_lookups_preempted() {
  const unsigned threads = 4;
  unsigned* misses = device_alloc<unsigned>(threads);
  hostdevice::launch<&qdpat::per_thread_lookups_kernel>(dim3(1), dim3(threads), 0, nullptr, misses);
  EXPECT_EQ(download(misses, threads), std::vector<unsigned>(threads, 0u));
  EXPECT_GT(qdhd_counter("preemptions"), 0u) << "the lookups ran through without being interrupted";
  cudaFree(misses);
}

// Work found already complete is as ordered as work waited for: a blocking stream's kernel behind
// a finished memset on the legacy stream, and host reads after an event or a stream is seen done
// (each finished before it is asked about, so no wait inside the call orders anything).
void finished_work_stays_ordered() {
  const auto let_it_finish = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  int* data = device_alloc<int>(32);
  ASSERT_EQ(cudaMemsetAsync(data, 0, 32 * sizeof(int), nullptr), cudaSuccess);
  let_it_finish();
  hostdevice::launch<&qdpat::produce_kernel>(dim3(1), dim3(32), 0, s, data);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  int* pinned = nullptr;
  ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&pinned), 32 * sizeof(int), cudaHostAllocDefault), cudaSuccess);
  cudaEvent_t done;
  ASSERT_EQ(cudaEventCreateWithFlags(&done, cudaEventDisableTiming), cudaSuccess);
  for (int how = 0; how < 3; ++how) {
    hostdevice::launch<&qdpat::consume_kernel>(dim3(1), dim3(32), 0, s, data, pinned);
    ASSERT_EQ(cudaEventRecord(done, s), cudaSuccess);
    let_it_finish();
    if (how == 0) ASSERT_EQ(cudaEventSynchronize(done), cudaSuccess);
    if (how == 1)
      while (cudaEventQuery(done) == cudaErrorNotReady) let_it_finish();
    if (how == 2)
      while (cudaStreamQuery(s) == cudaErrorNotReady) let_it_finish();
    for (int t = 0; t < 32; ++t) EXPECT_EQ(pinned[t], 3 * t + 1) << "way " << how;
    pinned[0] = -1;  // the host's own write, before the next kernel writes there again
  }
  cudaEventDestroy(done);
  cudaStreamDestroy(s);
  cudaFreeHost(pinned);
  cudaFree(data);
}

const PatternCase kPatterns[] = {
    {"EventOrderedProducerAndConsumer", &event_ordered, 0},
    {"FinishedWorkStaysOrdered", &finished_work_stays_ordered, 0},
    {"WarpAggregatedAtomicInABranch", &aggregated_count, 0},
    {"SpinWaitBetweenWarps", &warp_handoff, 0},
    {"SpinWaitBetweenWarpsOneWorker", &warp_handoff, 1},
    {"SpinWaitBetweenBlocksOneWorker", &block_handoff, 1},
    {"SpinWaitBetweenBlocks", &block_handoff, 2},
    {"VolatileSpinBetweenWarps", &volatile_warp_handoff, 0},
    {"VolatileSpinBetweenWarpsOneWorker", &volatile_warp_handoff, 1},
    {"VolatileSpinBetweenBlocks", &volatile_block_handoff, 2},
    {"VolatileSpinBetweenBlocksOneWorker", &volatile_block_handoff, 1},
    {"LongComputePreemptedHarmlessly", &long_compute_preempted, 2, true},
    {"LongComputePreemptedHarmlesslyOneWorker", &long_compute_preempted, 1, true},
    {"PerThreadLookupsPreempted", &per_thread_lookups_preempted, 1, true},
    {"SpinLockWithAtomics", &spin_lock, 0},
    {"SpinLockWithAtomicsOneWorker", &spin_lock, 1},
    {"LastBlockProtocol", &last_block, 0},
    {"SplitMaskShuffles", &split_mask, 0},
    {"AsyncCopyWaitThenBarrier", &staged_copy, 0},
};

class CorrectPattern : public HostDevice, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(CorrectPattern, RunsWithoutAReport) {
  const PatternCase& c = GetParam();
  if (c.preempts && qdtest::kRaceChecker) GTEST_SKIP() << "the race checker's build does not preempt device threads";
  qdhd_set_worker_threads(c.workers);
  c.run();
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << qdhd_last_fault();
}
INSTANTIATE_TEST_SUITE_P(Patterns, CorrectPattern, ::testing::ValuesIn(kPatterns),
                         [](const auto& info) { return std::string(info.param.name); });

// A volatile spin that nothing ends faults its kernel instead of hanging the process: by the
// watchdog when it waits alone, at once when another thread of its block has faulted.
TEST_F(HostDevice, EndlessVolatileSpinEndsTheKernel) {
  struct Case {
    int trap_lane;
    const char* watchdog_seconds;
    cudaError_t error;
    const char* text;
  };
  const Case cases[] = {
      {-1, "0.3", cudaErrorLaunchTimeout, "watchdog"},
      {5, "60", cudaErrorLaunchFailure, "__trap()"},
  };
  for (const Case& c : cases) {
    setenv("QDHD_WATCHDOG_SECONDS", c.watchdog_seconds, 1);
    for (int workers : {1, 2}) {
      qdhd_device_reset();
      qdhd_set_worker_threads(workers);
      int* flag = device_alloc<int>(1);
      cudaMemset(flag, 0, 4);
      hostdevice::launch<&qdpat::endless_volatile_spin_kernel>(dim3(2), dim3(32), 0, nullptr, flag, c.trap_lane);
      EXPECT_EQ(cudaDeviceSynchronize(), c.error) << c.text;
      EXPECT_TRUE(qdtest::contains(qdhd_last_fault(), "endless_volatile_spin_kernel")) << qdhd_last_fault();
      EXPECT_TRUE(qdtest::contains(qdhd_last_fault(), c.text)) << qdhd_last_fault();
      qdhd_device_reset();
      cudaFree(flag);
    }
  }
  unsetenv("QDHD_WATCHDOG_SECONDS");
  qdhd_device_reset();
}

TEST_F(HostDevice, HazardsSeveralSchedulingPointsApartShow) {
  if (qdtest::kRaceChecker) GTEST_SKIP() << "a race by design; the race checker reports it at once";
  // 16 blocks per launch; without the barrier some seed's schedules read the reused scratch.
  const int blocks = 16;
  int* out = device_alloc<int>(blocks * 64);
  int bad_launches = 0;
  for (int seed = 1; seed <= 8; ++seed) {
    qdhd_set_schedule_seed(seed);
    for (int with_barrier : {1, 0}) {
      hostdevice::launch<&qdpat::phase_reuse_kernel>(dim3(blocks), dim3(64), 0, nullptr, out, with_barrier);
      const std::vector<int> v = download(out, blocks * 64);
      int wrong = 0;
      for (int i = 0; i < blocks * 64; ++i) wrong += v[i] != (i % 64 + 32) % 64;
      if (with_barrier) EXPECT_EQ(wrong, 0) << "seed " << seed;
      else bad_launches += wrong > 0;
    }
  }
  EXPECT_GE(bad_launches, 6) << "of 8 launches";
  cudaFree(out);
}

}  // namespace
