// The execution model: blocks of fibers, barriers, warp collectives, atomics, shared memory,
// launch validation and device faults.
#include <algorithm>
#include <numeric>
#include <set>
#include <tuple>

#include "support.h"

namespace qdk {

// Two shuffle trees and a shared-memory exchange between warps: the usual block reduction.
__global__ void block_sum_kernel(const int* in, int* out, int n) {
  // One slot per warp, so 32 slots serve a block of at most 32 * 32 = 1024 threads.
  __shared__ int warp_sums[32];
  int v = 0;
  // Thread t takes elements t, t + blockDim.x, t + 2 * blockDim.x and so on of its block's row.
  // Threads at or past n load nothing and go into the tree with 0.
  for (int i = threadIdx.x; i < n; i += blockDim.x) v += in[blockIdx.x * n + i];
  // Offsets 16, 8, 4, 2, 1 gather the warp's total in lane 0. A lane whose source would lie past
  // lane 31 gets its own value back and doubles it, so the other lanes end with meaningless sums;
  // that is why lane 0 alone stores its result.
  for (int o = 16; o > 0; o >>= 1) v += __shfl_down_sync(0xffffffffu, v, o);
  if (threadIdx.x % 32 == 0) warp_sums[threadIdx.x / 32] = v;
  __syncthreads();
  if (threadIdx.x < 32) {
    // Slots past the block's last warp were never written, so they count as 0. With blockDim.x =
    // 256, lanes 0 to 7 read a sum and lanes 8 to 31 start from 0. The full mask below needs all
    // 32 lanes here, so the block must hold at least one whole warp.
    v = threadIdx.x < blockDim.x / 32 ? warp_sums[threadIdx.x] : 0;
    for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
    if (threadIdx.x == 0) out[blockIdx.x] = v;
  }
}

// Thread 0 sums what every thread wrote to shared memory; without the barrier it reads too early.
__global__ void gather_kernel(int* out, int with_barrier, int after_a_barrier) {
  auto* slots = static_cast<int*>(hostdevice::dynamic_shared_memory());
  // Moves the write and the read below from the start of the kernel into a stretch that begins at
  // a barrier, so both places can be tested.
  if (after_a_barrier) __syncthreads();
  slots[threadIdx.x] = static_cast<int>(threadIdx.x) + 1;
  if (with_barrier) __syncthreads();
  if (threadIdx.x == 0) {
    int s = 0;
    for (unsigned i = 0; i < blockDim.x; ++i) s += slots[i];
    *out = s;
  }
}

// Each thread's place in the run order of every stretch between two barriers.
__global__ void resume_order_kernel(int* order, int stretches) {
  auto* tickets = static_cast<int*>(hostdevice::dynamic_shared_memory());
  // Thread 0 clears the counters before the first barrier of the loop below; without that barrier
  // another thread could draw a ticket before its counter is zero.
  if (threadIdx.x == 0)
    for (int k = 0; k < stretches; ++k) tickets[k] = 0;
  for (int k = 0; k < stretches; ++k) {
    __syncthreads();
    // atomicAdd returns the value before the addition, so the first thread to run after barrier k
    // stores 0 and the last stores blockDim.x - 1.
    order[k * blockDim.x + threadIdx.x] = atomicAdd(&tickets[k], 1);
  }
}

// (Each block writes slots of its own: blocks writing the same word would race.)
inline int slot() { return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); }

// Every thread reaches a barrier, but threads 0 to 31 wait at one call and the rest at another.
// The fault is about the place of the call, not about a thread that fails to arrive.
__global__ void divergent_barrier_kernel(int* out) {
  if (threadIdx.x < 32) {
    __syncthreads();
  } else {
    __syncthreads();
  }
  out[slot()] = 1;
}
// The mask names lanes 0 to 15, yet lanes 16 to 31 make the call too.
__global__ void shfl_without_self_kernel(int* out) {
  out[slot()] = __shfl_sync(0x0000ffffu, static_cast<int>(threadIdx.x), 0);
}
// Lanes 16 to 31 have returned by the time the others shuffle with a mask that still names them.
__global__ void shfl_exited_lane_kernel(int* out) {
  if (threadIdx.x % 32 >= 16) return;
  out[slot()] = __shfl_sync(0xffffffffu, static_cast<int>(threadIdx.x), 0);
}
// Thread 0 waits for the whole block while the other lanes of its warp wait for lane 0 in the
// shuffle, so neither side can go on.
__global__ void barrier_against_warp_kernel(int* out) {
  int v = static_cast<int>(threadIdx.x);
  if (threadIdx.x == 0) __syncthreads();
  else v = __shfl_sync(0xffffffffu, v, 0);
  out[slot()] = v;
}
// Lanes of the first warp meet with the same mask but in two operations: 0 to 15 shuffle, 16 to 31
// vote.
__global__ void mixed_collectives_kernel(int* out) {
  if (threadIdx.x < 16) out[slot()] = __shfl_sync(0xffffffffu, 1, 0);
  else out[slot()] = static_cast<int>(__ballot_sync(0xffffffffu, 1));
}
// Needs a grid of at least four blocks and a block of at least eight threads, or the trap is never
// reached.
__global__ void trap_kernel(int* out) {
  if (blockIdx.x == 3 && threadIdx.x == 7) __trap();
  if (threadIdx.x == 0) out[blockIdx.x] = 1;
}
// With 48 threads the second warp has lanes 0 to 15 alone, while the mask names all 32.
__global__ void partial_warp_full_mask_kernel(int* out) {
  out[threadIdx.x] = __shfl_sync(0xffffffffu, static_cast<int>(threadIdx.x), 0);
}

// Lanes leave the loop at different trips; each trip matches keys among the lanes still inside.
__global__ void match_loop_kernel(const int* keys, const int* trips, unsigned* peers, unsigned* votes) {
  // The thread index serves as the lane number, so this kernel is written for a block of one warp.
  const int lane = threadIdx.x;
  for (int it = 0; it < trips[lane]; ++it) {
    // Each lane works out the same mask from the shared trip counts: the lanes whose count is
    // above `it`. A lane that has left the loop is therefore not named, and every lane still
    // inside passes an identical mask.
    unsigned mask = 0;
    for (int l = 0; l < 32; ++l)
      if (trips[l] > it) mask |= 1u << l;
    peers[it * 32 + lane] = __match_any_sync(mask, keys[it * 32 + lane]);
    votes[it * 32 + lane] = __ballot_sync(mask, keys[it * 32 + lane] > 1);
  }
}

__global__ void histogram_kernel(const int* values, int n, unsigned* bins) {
  __shared__ unsigned local[64];
  // The threads share out the 64 bins by stride, so each bin is cleared once. In a block of 256,
  // threads 64 to 255 clear none. The barrier after it keeps the counting from starting on bins
  // not yet cleared.
  for (int b = threadIdx.x; b < 64; b += blockDim.x) local[b] = 0;
  __syncthreads();
  // The stride is the number of threads in the grid, so each value is counted by exactly one
  // thread. With 512 blocks of 256 threads and 1 << 20 values, a thread takes 8 of them.
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    atomicAdd(&local[values[i]], 1u);
  __syncthreads();
  // The barrier above makes the block's counts final before they are read. The addition must be
  // atomic because every block adds to the same `bins`.
  for (int b = threadIdx.x; b < 64; b += blockDim.x) atomicAdd(&bins[b], local[b]);
}

// Each field is the target of one kind of atomic operation, so a wrong total points at the
// operation that lost an update. The host sets the starting values before the launch.
struct AtomicTotals {
  int max_i;
  int min_i;
  float sum_f;
  double sum_d;
  unsigned long long sum_ull;
  unsigned inc_wrap;
  unsigned cas_count;
  int sub_i;
  unsigned or_bits;
  unsigned xor_bits;
  long long max_ll;
};
__global__ void atomics_kernel(AtomicTotals* t) {
  // Unique across the grid and without gaps, from 0 to the number of threads less one; the
  // expected totals depend on this.
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  atomicMax(&t->max_i, id);
  atomicMin(&t->min_i, -id);
  atomicAdd(&t->sum_f, 1.0f);
  atomicAdd(&t->sum_d, 0.5);
  atomicAdd(&t->sum_ull, 3ull);
  // Counts up to 999 and then wraps to 0, so the period is 1000: 38400 calls from 0 leave 400.
  atomicInc(&t->inc_wrap, 999u);
  // Adding 0 is an atomic read. When the exchange fails, `seen` holds the value that was there,
  // which becomes the next expected value; each thread thus adds exactly 1 however often it
  // retries.
  unsigned old = atomicAdd(&t->cas_count, 0u), seen;
  while ((seen = atomicCAS(&t->cas_count, old, old + 1)) != old) old = seen;
  atomicSub(&t->sub_i, 2);
  atomicOr(&t->or_bits, 1u << (id % 32));
  atomicXor(&t->xor_bits, 1u << (id % 7));
  // The shift puts the ids above the low 32 bits, so a maximum taken on 32 bits would show.
  atomicMax(&t->max_ll, static_cast<long long>(id) << 33);
}

__global__ void count_kernel(int* hits) { atomicAdd(hits, 1); }

__global__ void big_smem_kernel(int* out, int words) {
  auto* s = static_cast<int*>(hostdevice::dynamic_shared_memory());
  // Every block fills shared memory of its own, but block 0 alone sums and writes, so two blocks
  // never write `out`. For 24576 words the sum is 301977600, and the remainder stored is 976697.
  for (int i = threadIdx.x; i < words; i += blockDim.x) s[i] = i;
  __syncthreads();
  long long total = 0;
  if (threadIdx.x == 0 && blockIdx.x == 0) {
    for (int i = 0; i < words; ++i) total += s[i];
    *out = static_cast<int>(total % 1000003);
  }
}

// Reads shared memory that no thread has written, to show what it holds when a block starts.
__global__ void poison_probe_kernel(unsigned* out) {
  auto* s = static_cast<unsigned*>(hostdevice::dynamic_shared_memory());
  out[threadIdx.x] = s[threadIdx.x];
}

// With n = 0 no thread writes, so the pointer is passed but not used; several tests rely on that.
__global__ void write_kernel(int* p, int n) {
  for (int i = threadIdx.x; i < n; i += blockDim.x) p[i] = i;
}

__global__ void write_one_kernel(int* p, int index) { p[index] = 0; }

// Each pair of arguments makes a separate kernel with its own full name; N is also the value
// written, which shows which of them ran last.
template <class T, int N>
__global__ void named_kernel(T* out) {
  out[threadIdx.x] = static_cast<T>(N);
}

__global__ void shuffle_kernel(int* out, int op, int arg, int width) {
  // The value tells its lane, so a result of 100 + s means that the lane read from lane s.
  const int v = 100 + static_cast<int>(threadIdx.x);
  int r = 0;
  switch (op) {
    case 0: r = __shfl_sync(0xffffffffu, v, arg, width); break;
    case 1: r = __shfl_up_sync(0xffffffffu, v, static_cast<unsigned>(arg), width); break;
    case 2: r = __shfl_down_sync(0xffffffffu, v, static_cast<unsigned>(arg), width); break;
    default: r = __shfl_xor_sync(0xffffffffu, v, arg, width); break;
  }
  out[threadIdx.x] = r;
}

// Lanes 0 to 7 read lanes 8 to 15. Lanes 8 to 15 ask for 16 to 23, which are outside the mask and
// have already left.
__global__ void half_warp_shuffle_kernel(int* out) {
  if (threadIdx.x >= 16) return;
  out[threadIdx.x] = __shfl_down_sync(0x0000ffffu, 100 + static_cast<int>(threadIdx.x), 8);
}

__global__ void barrier_predicates_kernel(int* out) {
  const int tid = threadIdx.x;
  // Elements of a braced list are evaluated from left to right, so all threads make the five
  // barrier calls in the same order. Every thread must make them; only the storing of the results
  // is left to thread 0.
  const int r[5] = {__syncthreads_count(tid % 3 == 0), __syncthreads_and(tid < 1000), __syncthreads_and(tid != 5),
                    __syncthreads_or(tid == 77), __syncthreads_or(tid > 1000)};
  if (tid == 0)
    for (int k = 0; k < 5; ++k) out[k] = r[k];
}

// Threads that leave early do not hold back the barriers of those that stay.
__global__ void early_exit_kernel(int* out) {
  __shared__ int acc;
  if (threadIdx.x >= 100) return;
  // Thread 0 sets the shared counter between the early return and the barrier, so no addition can
  // come before it. The second barrier makes the count complete before thread 0 reads it.
  if (threadIdx.x == 0) acc = 0;
  __syncthreads();
  atomicAdd(&acc, 1);
  __syncthreads();
  if (threadIdx.x == 0 && blockIdx.x == 0) *out = acc;
}

__global__ void per_thread_kernel(int* out, int rounds) {
  // The kernel never sets the value, so it relies on each thread starting from zero. The reference
  // must also keep naming the same thread's value after every barrier, where other threads run in
  // between.
  int& mine = hostdevice::per_thread<int>();
  for (int r = 0; r < rounds; ++r) {
    ++mine;
    __syncthreads();
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = mine;
}

__global__ void exchange_kernel(int* out) {
  const unsigned lane = threadIdx.x % 32;
  if (lane % 2 == 1) return;
  int all[32];
  // Marks every slot first, so those of lanes outside the mask can be told from those the exchange
  // filled. Even lane l offers l * 10, so each row should read 0, -1, 20, -1, 40 and so on.
  for (int& a : all) a = -1;
  const int mine = static_cast<int>(lane * 10);
  hostdevice::warp_exchange(0x55555555u, &mine, all, sizeof(int));
  for (int l = 0; l < 32; ++l) out[lane * 32 + l] = all[l];
}

}  // namespace qdk

namespace {

using qdtest::device_alloc;
using qdtest::download;
using qdtest::HostDevice;
using qdtest::upload;

// The parameters are the block size and the number of values in each row; one block sums one row.
class BlockReduction : public HostDevice, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(BlockReduction, MatchesHostSum) {
  const auto [block, n] = GetParam();
  const int rows = 37;
  std::vector<int> h(static_cast<std::size_t>(rows) * n);
  // Values from -500 to 499, the same on every run. Mixed signs and sizes make a lost or doubled
  // element likely to change a sum.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<int>((i * 2654435761u) % 1000) - 500;
  int* d = upload(h);
  int* out = device_alloc<int>(rows);
  hostdevice::launch<&qdk::block_sum_kernel>(dim3(rows), dim3(block), 0, nullptr, d, out, n);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const auto r = download(out, rows);
  for (int row = 0; row < rows; ++row)
    EXPECT_EQ(r[row], std::accumulate(h.begin() + row * n, h.begin() + (row + 1) * n, 0)) << "row " << row;
  cudaFree(d);
  cudaFree(out);
}
// One value for 32 threads leaves 31 of them without input; 4097 is one more than 16 full strides
// of 256; 1024 threads fill all 32 warp slots.
INSTANTIATE_TEST_SUITE_P(Shapes, BlockReduction,
                         ::testing::Values(std::make_tuple(32, 1), std::make_tuple(64, 1000), std::make_tuple(256, 4097),
                                           std::make_tuple(1024, 32000)));

TEST_F(HostDevice, MissingBarrierGivesWrongSum) {
  if (qdtest::kRaceChecker) GTEST_SKIP() << "a race by design; the race checker's table shows it reported";
  int* out = device_alloc<int>(1);
  // Thread t stores t + 1, so the sum is 1 + 2 + ... + 256 = 32896.
  const int expected = 256 * 257 / 2;
  for (unsigned long long seed : {1ull, 2ull, 3ull}) {
    qdhd_set_schedule_seed(seed);
    // At the start of the kernel and between two barriers alike.
    for (int after_a_barrier : {0, 1}) {
      for (int with_barrier : {1, 0}) {
        hostdevice::launch<&qdk::gather_kernel>(dim3(1), dim3(256), 256 * sizeof(int), nullptr, out, with_barrier,
                                                after_a_barrier);
        const int got = download(out, 1)[0];
        // Without the barrier the sum is wrong whenever some thread has not yet stored its slot as
        // thread 0 reads. The check therefore counts on orders in which thread 0 does not run
        // last.
        if (with_barrier) EXPECT_EQ(got, expected) << "seed " << seed << " after a barrier " << after_a_barrier;
        else EXPECT_NE(got, expected) << "seed " << seed << " after a barrier " << after_a_barrier;
      }
    }
  }
  cudaFree(out);
}

// A barrier releases its threads in a fresh order each time: neither the order they arrived in
// (the previous stretch's), nor its reverse, nor thread order.
TEST_F(HostDevice, ThreadsResumeInAFreshOrderAfterEveryBarrier) {
  const int n = 128, stretches = 8;
  int* d = device_alloc<int>(n * stretches);
  hostdevice::launch<&qdk::resume_order_kernel>(dim3(1), dim3(n), stretches * sizeof(int), nullptr, d, stretches);
  const std::vector<int> place = download(d, n * stretches);
  // `place` gives the position of each thread; `runs` is the inverse, the thread at each position.
  // For three threads, places {2, 0, 1} become the run {1, 2, 0}.
  std::vector<std::vector<int>> runs(stretches, std::vector<int>(n, -1));
  for (int k = 0; k < stretches; ++k)
    for (int t = 0; t < n; ++t) {
      const int p = place[k * n + t];
      // The places of a stretch must be a permutation of 0 to n - 1. A repeated ticket would mean
      // a lost atomic addition, and one out of range would index outside `runs`.
      ASSERT_TRUE(p >= 0 && p < n && runs[k][p] == -1) << "stretch " << k << " thread " << t;
      runs[k][p] = t;
    }
  std::vector<int> thread_order(n);
  std::iota(thread_order.begin(), thread_order.end(), 0);
  std::set<int> first_to_run;
  for (int k = 0; k < stretches; ++k) {
    first_to_run.insert(runs[k][0]);
    EXPECT_NE(runs[k], thread_order) << "stretch " << k;
    if (k == 0) continue;
    std::vector<int> reversed(runs[k - 1].rbegin(), runs[k - 1].rend());
    EXPECT_NE(runs[k], runs[k - 1]) << "stretch " << k << " runs in arrival order";
    EXPECT_NE(runs[k], reversed) << "stretch " << k << " runs in reverse arrival order";
  }
  // The thread that runs first must vary too: at least three different ones over the eight
  // stretches.
  EXPECT_GT(first_to_run.size(), 2u);
  cudaFree(d);
}

struct FaultCase {
  const char* name;
  void (*launch)(int* out);
  unsigned block;
  const char* kernel;
  const char* detail;
};

// Turns a kernel into a plain function of one pointer, so the table can hold kernels as values.
// The 8 * 64 = 512 slots of the grid fit in the 1024 ints the test allocates, and 8 blocks include
// the one that traps.
template <auto K>
void launch_fault(int* out) {
  hostdevice::launch<K>(dim3(8), dim3(64), 0, nullptr, out);
}
void launch_partial_warp(int* out) {
  hostdevice::launch<&qdk::partial_warp_full_mask_kernel>(dim3(1), dim3(48), 0, nullptr, out);
}

const FaultCase kFaults[] = {
    {"DivergentBarrier", &launch_fault<&qdk::divergent_barrier_kernel>, 64, "divergent_barrier_kernel",
     "divergent __syncthreads"},
    {"ShuffleMaskWithoutCaller", &launch_fault<&qdk::shfl_without_self_kernel>, 64, "shfl_without_self_kernel",
     "does not name the calling lane"},
    {"ShuffleWithExitedLane", &launch_fault<&qdk::shfl_exited_lane_kernel>, 64, "shfl_exited_lane_kernel", "exited"},
    {"BarrierAgainstShuffle", &launch_fault<&qdk::barrier_against_warp_kernel>, 64, "barrier_against_warp_kernel",
     "deadlock"},
    {"MixedCollectives", &launch_fault<&qdk::mixed_collectives_kernel>, 64, "mixed_collectives_kernel",
     "different collectives"},
    {"Trap", &launch_fault<&qdk::trap_kernel>, 64, "trap_kernel", "__trap"},
    {"FullMaskInPartialWarp", &launch_partial_warp, 48, "partial_warp_full_mask_kernel", "do not exist"},
};

class DeviceFault : public HostDevice, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DeviceFault, IsStickyAndNamesTheKernel) {
  const FaultCase& c = GetParam();
  int* out = device_alloc<int>(1024);
  c.launch(out);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launch itself is fine; the fault comes while running";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_TRUE(qdtest::contains(qdhd_last_fault(), c.kernel)) << qdhd_last_fault();
  EXPECT_TRUE(qdtest::contains(qdhd_last_fault(), c.detail)) << qdhd_last_fault();
  // While the fault stands, the text for the error code names the kernel as well.
  EXPECT_TRUE(qdtest::contains(cudaGetErrorString(cudaErrorLaunchFailure), c.kernel));
  // Sticky: reading the error does not clear it, and every later call fails with it.
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorLaunchFailure);
  int hits = 0;
  EXPECT_EQ(cudaMemcpy(&hits, out, sizeof(int), cudaMemcpyDeviceToHost), cudaErrorLaunchFailure);
  // This reset clears the error but keeps the allocations: freeing `out` afterwards succeeds.
  // Until it is called, even the free would be refused with the sticky error.
  qdhd_device_reset();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}
INSTANTIATE_TEST_SUITE_P(Kernels, DeviceFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostDevice, MatchAnyAndBallotWithPartialMasksInDivergentLoop) {
  std::vector<int> trips(32), keys(32 * 8);
  // 7 and 8 share no factor, so each count from 1 to 8 falls to four lanes. All 32 lanes make the
  // first trip, and lanes 1, 9, 17 and 25 alone make the last.
  for (int l = 0; l < 32; ++l) trips[l] = 1 + (l * 7) % 8;
  // Keys run 0, 1, 2, 0 and so on, so every trip has both lanes that match and lanes that differ;
  // the vote `> 1` holds for key 2.
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int>((i * 31) % 3);
  int* dk = upload(keys);
  int* dt = upload(trips);
  unsigned* peers = device_alloc<unsigned>(keys.size());
  unsigned* votes = device_alloc<unsigned>(keys.size());
  cudaMemset(peers, 0, keys.size() * 4);
  hostdevice::launch<&qdk::match_loop_kernel>(dim3(1), dim3(32), 0, nullptr, dk, dt, peers, votes);
  const auto p = download(peers, keys.size());
  const auto v = download(votes, keys.size());
  for (int it = 0; it < 8; ++it) {
    unsigned mask = 0;
    for (int l = 0; l < 32; ++l)
      if (trips[l] > it) mask |= 1u << l;
    unsigned vote = 0;
    for (int l = 0; l < 32; ++l)
      if ((mask >> l & 1) && keys[it * 32 + l] > 1) vote |= 1u << l;
    for (int l = 0; l < 32; ++l) {
      // A lane that had left the loop wrote nothing for this trip, so its slots hold no result to
      // compare.
      if (!(mask >> l & 1)) continue;
      unsigned same = 0;
      for (int o = 0; o < 32; ++o)
        if ((mask >> o & 1) && keys[it * 32 + o] == keys[it * 32 + l]) same |= 1u << o;
      EXPECT_EQ(p[it * 32 + l], same) << "trip " << it << " lane " << l;
      EXPECT_EQ(v[it * 32 + l], vote) << "trip " << it << " lane " << l;
    }
  }
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (void* q : {static_cast<void*>(dk), static_cast<void*>(dt), static_cast<void*>(peers), static_cast<void*>(votes)})
    cudaFree(q);
}

TEST_F(HostDevice, AtomicHistogramOverManyBlocksIsExact) {
  const int n = 1 << 20;
  std::vector<int> values(n);
  std::vector<unsigned> expected(64, 0);
  for (int i = 0; i < n; ++i) {
    // The product wraps at 32 bits and its top 6 bits are kept, giving a bin from 0 to 63.
    values[i] = static_cast<int>((static_cast<unsigned>(i) * 2654435761u) >> 26);
    ++expected[values[i]];
  }
  int* dv = upload(values);
  unsigned* bins = device_alloc<unsigned>(64);
  cudaMemset(bins, 0, 64 * sizeof(unsigned));
  hostdevice::launch<&qdk::histogram_kernel>(dim3(512), dim3(256), 0, nullptr, dv, n, bins);
  EXPECT_EQ(download(bins, 64), expected);
  cudaFree(dv);
  cudaFree(bins);
}

TEST_F(HostDevice, AtomicOperationsAcrossWorkersAreExact) {
  const int blocks = 300, threads = 128, total = blocks * threads;
  // The maxima start below and the minimum above every value the threads offer, so a field that
  // was never updated cannot pass. The other fields start at 0.
  qdk::AtomicTotals init{};
  init.max_i = -1;
  init.min_i = 1;
  init.max_ll = -1;
  auto* d = static_cast<qdk::AtomicTotals*>(nullptr);
  cudaMalloc(reinterpret_cast<void**>(&d), sizeof init);
  cudaMemcpy(d, &init, sizeof init, cudaMemcpyHostToDevice);
  hostdevice::launch<&qdk::atomics_kernel>(dim3(blocks), dim3(threads), 0, nullptr, d);
  qdk::AtomicTotals r{};
  ASSERT_EQ(cudaMemcpy(&r, d, sizeof r, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(r.max_i, total - 1);
  EXPECT_EQ(r.min_i, -(total - 1));
  // Exact despite the float: each partial sum is a whole number up to 38400, far below 1 << 24.
  EXPECT_EQ(r.sum_f, static_cast<float>(total));
  EXPECT_EQ(r.sum_d, total * 0.5);
  EXPECT_EQ(r.sum_ull, 3ull * total);
  EXPECT_EQ(r.inc_wrap, static_cast<unsigned>(total % 1000));
  EXPECT_EQ(r.cas_count, static_cast<unsigned>(total));
  EXPECT_EQ(r.sub_i, -2 * total);
  EXPECT_EQ(r.or_bits, 0xffffffffu);
  unsigned parity = 0;
  // 38400 is 7 * 5485 + 5, so bits 0 to 4 are flipped 5486 times and end at 0, while bits 5 and 6
  // are flipped 5485 times and stay set: 0x60.
  for (int id = 0; id < total; ++id) parity ^= 1u << (id % 7);
  EXPECT_EQ(r.xor_bits, parity);
  EXPECT_EQ(r.max_ll, static_cast<long long>(total - 1) << 33);
  cudaFree(d);
}

struct ConfigCase {
  const char* name;
  dim3 grid;
  dim3 block;
  std::size_t shmem;
  cudaError_t expected;
};
// The first case sits on two limits at once: 8 * 8 * 16 = 1024 threads and 48 KiB of dynamic
// shared memory. In the 3D case each extent is allowed by itself, and it is the product, 2048,
// that is refused.
const ConfigCase kConfigs[] = {
    {"Fine", dim3(2, 3, 4), dim3(8, 8, 16), 48 * 1024, cudaSuccess},
    {"ZeroBlockX", dim3(1), dim3(0, 1, 1), 0, cudaErrorInvalidConfiguration},
    {"ZeroBlockZ", dim3(1), dim3(32, 1, 0), 0, cudaErrorInvalidConfiguration},
    {"TooManyThreads", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
    {"TooManyThreadsIn3D", dim3(1), dim3(32, 16, 4), 0, cudaErrorInvalidConfiguration},
    {"BlockZAbove64", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
    {"ZeroGridX", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
    {"ZeroGridY", dim3(1, 0, 1), dim3(32), 0, cudaErrorInvalidConfiguration},
    {"GridYAbove65535", dim3(1, 65536, 1), dim3(32), 0, cudaErrorInvalidConfiguration},
    {"GridXAbove2Pow31", dim3(2147483648u, 1, 1), dim3(32), 0, cudaErrorInvalidConfiguration},
    {"DynamicSmemAbove48K", dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue},
};

class LaunchConfiguration : public HostDevice, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(LaunchConfiguration, RefusedLaunchRunsNothingAndLeavesTheError) {
  const ConfigCase& c = GetParam();
  int* hits = device_alloc<int>(1);
  cudaMemset(hits, 0, sizeof(int));
  hostdevice::launch<&qdk::count_kernel>(c.grid, c.block, c.shmem, nullptr, hits);
  // Peeking leaves the error in place, so the call after it still sees it; that one clears it, and
  // the next reports success.
  EXPECT_EQ(cudaPeekAtLastError(), c.expected);
  EXPECT_EQ(cudaGetLastError(), c.expected);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "a configuration error is not sticky";
  // The leading 1ll keeps the product in 64 bits: the grid of 2147483648 blocks of 32 threads
  // would wrap in 32. The accepted case runs 24 * 1024 = 24576 threads.
  const long long threads = 1ll * c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z;
  EXPECT_EQ(download(hits, 1)[0], c.expected == cudaSuccess ? threads : 0);
  EXPECT_EQ(qdhd_launch_count("count_kernel"), c.expected == cudaSuccess ? 1u : 0u);
  cudaFree(hits);
}
INSTANTIATE_TEST_SUITE_P(Cases, LaunchConfiguration, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostDevice, LaunchOnUnknownStreamIsRefused) {
  int* hits = device_alloc<int>(1);
  hostdevice::launch<&qdk::count_kernel>(dim3(1), dim3(1), 0, reinterpret_cast<cudaStream_t>(0x1234), hits);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(qdhd_counter("launches"), 0u);
  cudaFree(hits);
}

TEST_F(HostDevice, DynamicSharedMemoryOptIn) {
  int* out = device_alloc<int>(1);
  // 96 KiB, twice the default limit, so the launch is refused until the kernel's own limit is
  // raised.
  const int bytes = 98304;
  const int words = bytes / 4;
  ASSERT_EQ(cudaFuncSetAttribute(&qdk::big_smem_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 48 * 1024),
            cudaSuccess);  // the default, whatever an earlier run left
  hostdevice::launch<&qdk::big_smem_kernel>(dim3(2), dim3(128), bytes, nullptr, out, words);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // One byte more than the device's opt-in maximum of 101376. The refused call must leave the
  // limit as it was and record its error, which the next check reads and clears.
  EXPECT_EQ(cudaFuncSetAttribute(&qdk::big_smem_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 101377),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  ASSERT_EQ(cudaFuncSetAttribute(&qdk::big_smem_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes),
            cudaSuccess);
  hostdevice::launch<&qdk::big_smem_kernel>(dim3(2), dim3(128), bytes, nullptr, out, words);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(download(out, 1)[0], static_cast<int>((1ll * words * (words - 1) / 2) % 1000003));
  hostdevice::launch<&qdk::big_smem_kernel>(dim3(1), dim3(128), bytes + 4, nullptr, out, words);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "the opt-in raises the limit only to its value";
  int optin = 0;
  cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0);
  EXPECT_EQ(optin, 101376);
  cudaFree(out);
}

TEST_F(HostDevice, DynamicSharedMemoryStartsPoisoned) {
  qdhd_set_schedule_seed(0);  // other seeds poison with other patterns
  unsigned* out = device_alloc<unsigned>(64);
  hostdevice::launch<&qdk::poison_probe_kernel>(dim3(1), dim3(64), 64 * 4, nullptr, out);
  for (unsigned v : download(out, 64)) EXPECT_EQ(v, 0xffffffffu);
  cudaFree(out);
}

TEST_F(HostDevice, PointerArgumentsMustBeDeviceOrPinnedMemory) {
  int* dev = device_alloc<int>(16);
  int* pinned = nullptr;
  cudaHostAlloc(reinterpret_cast<void**>(&pinned), 16 * sizeof(int), cudaHostAllocDefault);
  hostdevice::launch<&qdk::write_kernel>(dim3(1), dim3(4), 0, nullptr, dev, 16);
  hostdevice::launch<&qdk::write_kernel>(dim3(1), dim3(4), 0, nullptr, pinned, 16);
  // A pointer just past the end and a null pointer are accepted as arguments; with n = 0 neither
  // is written through.
  hostdevice::launch<&qdk::write_kernel>(dim3(1), dim3(4), 0, nullptr, dev + 16, 0);  // one past the end
  hostdevice::launch<&qdk::write_kernel>(dim3(1), dim3(4), 0, nullptr, static_cast<int*>(nullptr), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // The host reads pinned memory directly, which is valid here because the synchronise above has
  // waited for the kernels.
  EXPECT_EQ(pinned[15], 15);

  std::vector<int> host(16, -5);
  hostdevice::launch<&qdk::write_kernel>(dim3(1), dim3(4), 0, nullptr, host.data(), 16);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << "sticky";
  EXPECT_TRUE(qdtest::contains(qdhd_last_fault(), "write_kernel"));
  EXPECT_EQ(host[3], -5) << "nothing ran on host memory";
  qdhd_device_reset();
  cudaFree(dev);
  cudaFreeHost(pinned);
}

TEST_F(HostDevice, WritePastTheEndShowsAtFree) {
  for (int n : {16, 64, 100}) {
    int* p = device_alloc<int>(n);
    hostdevice::launch<&qdk::write_kernel>(dim3(1), dim3(8), 0, nullptr, p, n);
    EXPECT_EQ(cudaFree(p), cudaSuccess) << n;
    p = device_alloc<int>(n);
    // Element n is one int past the end. The launch itself reports nothing here; the free is where
    // the test looks for the error.
    hostdevice::launch<&qdk::write_kernel>(dim3(1), dim3(8), 0, nullptr, p, n + 1);
    EXPECT_EQ(cudaFree(p), cudaErrorIllegalAddress) << n;
    // The memory checker reports the write itself.
    EXPECT_TRUE(qdtest::contains(qdhd_last_fault(), qdtest::kMemoryChecker ? "heap-buffer-overflow" : "past its end"))
        << qdhd_last_fault();
    qdhd_device_reset();
    // A write further into the guard zone is found where it lies.
    p = device_alloc<int>(n);
    // Index n + 3 lies three ints, 12 bytes, past the end, leaving the first 12 bytes of the zone
    // untouched. The whole zone must be compared, not just its start.
    hostdevice::launch<&qdk::write_one_kernel>(dim3(1), dim3(1), 0, nullptr, p, n + 3);
    EXPECT_EQ(cudaFree(p), cudaErrorIllegalAddress) << n;
    EXPECT_TRUE(qdtest::contains(qdhd_last_fault(),
                                 qdtest::kMemoryChecker ? "heap-buffer-overflow" : "was written 12 bytes past its end"))
        << qdhd_last_fault();
    qdhd_device_reset();
  }
}

TEST_F(HostDevice, LaunchesAreCountedByFullAndBaseName) {
  int* out = device_alloc<int>(32);
  hostdevice::launch<&qdk::named_kernel<int, 4>>(dim3(1), dim3(32), 0, nullptr, out);
  hostdevice::launch<&qdk::named_kernel<int, 4>>(dim3(1), dim3(32), 0, nullptr, out);
  hostdevice::launch<&qdk::named_kernel<int, 8>>(dim3(1), dim3(32), 0, nullptr, out);
  EXPECT_EQ(qdhd_launch_count("named_kernel<int, 4>"), 2u);
  EXPECT_EQ(qdhd_launch_count("named_kernel<int, 8>"), 1u);
  // The name without template arguments counts all its instances: 2 + 1.
  EXPECT_EQ(qdhd_launch_count("named_kernel"), 3u);
  EXPECT_EQ(qdhd_counter("launches"), 3u);
  EXPECT_EQ(download(out, 32)[31], 8);
  cudaFree(out);
}

TEST_F(HostDevice, LaunchKernelByAddressAfterATypedLaunch) {
  int* out = device_alloc<int>(32);
  void* unknown_args[] = {&out};
  // No typed launch has named this instance, so its address is unknown and the arguments cannot be
  // read.
  EXPECT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&qdk::named_kernel<int, 77>), dim3(1), dim3(32),
                             unknown_args, 0, nullptr),
            cudaErrorInvalidDeviceFunction);
  cudaGetLastError();
  // Writes nothing, but makes the kernel known by its address, which the untyped launch below
  // needs. It still counts, so the total at the end is 2.
  hostdevice::launch<&qdk::write_kernel>(dim3(1), dim3(1), 0, nullptr, out, 0);
  int n = 32;
  // The untyped call takes the address of each argument, in the order of the kernel's parameters.
  void* args[] = {&out, &n};
  ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&qdk::write_kernel), dim3(1), dim3(8), args, 0, nullptr),
            cudaSuccess);
  const auto r = download(out, 32);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(r[i], i);
  EXPECT_EQ(qdhd_launch_count("write_kernel"), 2u);
  cudaFree(out);
}

TEST_F(HostDevice, ShuffleVariantsFollowLaneAndWidthRules) {
  int* out = device_alloc<int>(32);
  struct Case {
    int op, arg, width;
  };
  for (const Case c : {Case{0, 5, 32}, Case{0, 37, 32}, Case{0, 3, 8}, Case{1, 3, 32}, Case{1, 2, 8},
                       Case{2, 5, 32}, Case{2, 1, 16}, Case{3, 1, 32}, Case{3, 12, 8}, Case{3, 4, 4}}) {
    hostdevice::launch<&qdk::shuffle_kernel>(dim3(1), dim3(32), 0, nullptr, out, c.op, c.arg, c.width);
    const auto r = download(out, 32);
    for (int l = 0; l < 32; ++l) {
      // First lane of the segment; the mask works because each width is a power of two. For width
      // 8, lane 13 gives 8.
      const int seg = l & ~(c.width - 1);
      int src = l;
      // The index wraps within the segment: 37 & 31 = 5, so that case must give the same as 5.
      if (c.op == 0) src = seg + (c.arg & (c.width - 1));
      if (c.op == 1 && l - c.arg >= seg) src = l - c.arg;
      if (c.op == 2 && l + c.arg < seg + c.width) src = l + c.arg;
      // The bound is the end of the lane's own segment, so a lane may read from an earlier one.
      // With arg 12 and width 8, lane 8 reads lane 4, while lane 0 would need lane 12 and keeps
      // its own value.
      if (c.op == 3 && (l ^ c.arg) < seg + c.width) src = l ^ c.arg;
      EXPECT_EQ(r[l], 100 + src) << "op " << c.op << " arg " << c.arg << " width " << c.width << " lane " << l;
    }
  }
  cudaFree(out);
}

TEST_F(HostDevice, ShuffleFromALaneOutsideTheMaskGivesPoison) {
  int* out = device_alloc<int>(16);
  hostdevice::launch<&qdk::half_warp_shuffle_kernel>(dim3(1), dim3(32), 0, nullptr, out);
  const auto r = download(out, 16);
  for (int l = 0; l < 16; ++l) EXPECT_EQ(r[l], l < 8 ? 108 + l : -1) << "lane " << l;
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "reading outside the mask is not an error by itself";
  cudaFree(out);
}

TEST_F(HostDevice, BarrierPredicatesAndEarlyExit) {
  int* out = device_alloc<int>(5);
  hostdevice::launch<&qdk::barrier_predicates_kernel>(dim3(1), dim3(300), 0, nullptr, out);
  // Of threads 0 to 299, 100 are multiples of 3; all are below 1000; thread 5 breaks the second
  // "and"; thread 77 satisfies the first "or"; none is above 1000.
  EXPECT_EQ(download(out, 5), (std::vector<int>{100, 1, 0, 1, 0}));
  hostdevice::launch<&qdk::early_exit_kernel>(dim3(3), dim3(256), 0, nullptr, out);
  EXPECT_EQ(download(out, 1)[0], 100);
  cudaFree(out);
}

TEST_F(HostDevice, PerThreadValuesAndWarpExchange) {
  int* out = device_alloc<int>(32 * 32);
  hostdevice::launch<&qdk::per_thread_kernel>(dim3(4), dim3(64), 0, nullptr, out, 5);
  for (int v : download(out, 4 * 64)) EXPECT_EQ(v, 5);
  cudaMemset(out, 0, 32 * 32 * sizeof(int));
  hostdevice::launch<&qdk::exchange_kernel>(dim3(1), dim3(32), 0, nullptr, out);
  const auto r = download(out, 32 * 32);
  // Odd lanes leave the kernel before the exchange and write no row, so the even rows are the ones
  // checked.
  for (int lane = 0; lane < 32; lane += 2)
    for (int l = 0; l < 32; ++l) EXPECT_EQ(r[lane * 32 + l], l % 2 == 0 ? l * 10 : -1) << lane << " " << l;
  cudaFree(out);
}

}  // namespace
