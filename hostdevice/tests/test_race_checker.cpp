// The race checker's build (scripts/sanitize.sh thread): conflicting accesses that no barrier,
// collective, atomic, stream order or event orders are reported with both accesses, in shared and
// global memory, within a block, between blocks and streams, between the host and queued copies,
// and between an asynchronous copy and a read before its wait; the host device's own locks and
// hand-offs order nothing, so a race is reported under every schedule. Volatile accesses are
// relaxed atomics, as on a GPU: spin-waits on them complete without a report. Each case runs in a
// child process (the first report ends it) under several seeds with one worker and with two; the
// correct patterns also run in the other builds, and those of test_patterns.cpp run in this build
// without a report.
#include <hostdevice/ptx.h>

#include "support.h"

namespace qdr {

__global__ void shared_histogram_kernel(const int* values, unsigned* bins) {
  __shared__ unsigned local[8];
  if (threadIdx.x < 8) local[threadIdx.x] = 0;
  __syncthreads();
  local[values[threadIdx.x] % 8] += 1;  // several threads, one bin, no atomic
  __syncthreads();
  if (threadIdx.x < 8) bins[threadIdx.x] = local[threadIdx.x];
}

__global__ void missing_barrier_kernel(int* out) {
  __shared__ int cell[64];
  cell[threadIdx.x] = static_cast<int>(threadIdx.x);
  out[threadIdx.x] = cell[(threadIdx.x + 1) % 64];  // the neighbour's write, not waited for
}

// Every block first waits until all have started, so they run side by side (on different OS
// threads); then each adds to the total without an atomic.
__global__ void global_between_blocks_kernel(int* arrived, int* total) {
  atomicAdd(arrived, 1);
  while (atomicAdd(arrived, 0) < static_cast<int>(gridDim.x)) __nanosleep(100);
  *total += 1;
}

// Holds a stream without ordering anything: the host's store and this load are relaxed.
__global__ void unordered_gate_kernel(const int* flag) {
  while (__atomic_load_n(flag, __ATOMIC_RELAXED) == 0) __nanosleep(1000);
}

__global__ void producer_kernel(int* data) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  data[i] = static_cast<int>(i) * 3;
}
__global__ void consumer_kernel(const int* data, int* out) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = data[i] + 1;
}

// Stages its slice through shared memory with cp.async (each thread's copy unit is a checker fiber
// too), then writes one more than its neighbour's element.
__global__ void staged_producer_kernel(const int* in, int* out) {
  __shared__ int tile[256];
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  quandrel::ptx::cp_async_ca<4>(&tile[threadIdx.x], &in[i]);
  quandrel::ptx::cp_async_commit();
  quandrel::ptx::cp_async_wait<0>();
  __syncthreads();
  out[i] = tile[(threadIdx.x + 1) % blockDim.x] + 1;
}

// Runs on and on without a scheduling point, so that work queued behind it waits.
__global__ void busy_kernel(int* out, long long ticks) {
  const long long start = clock64();
  while (clock64() - start < ticks) {
  }
  *out = 1;
}

// Each thread reads its own cp.async destination, after the commit and a barrier but before the wait.
__global__ void cp_async_read_before_wait_kernel(const float* in, float* out) {
  __shared__ float tile[64];
  quandrel::ptx::cp_async_ca<4>(&tile[threadIdx.x], &in[threadIdx.x]);
  quandrel::ptx::cp_async_commit();
  __syncthreads();
  out[threadIdx.x] = tile[threadIdx.x];
  quandrel::ptx::cp_async_wait<0>();
}

// The same made correct: the wait, then the barrier before reading a neighbour's copy.
__global__ void cp_async_wait_then_barrier_kernel(const float* in, float* out) {
  __shared__ float tile[64];
  quandrel::ptx::cp_async_ca<4>(&tile[threadIdx.x], &in[threadIdx.x]);
  quandrel::ptx::cp_async_commit();
  quandrel::ptx::cp_async_wait<0>();
  __syncthreads();
  out[threadIdx.x] = tile[(threadIdx.x + 1) % 64];
}

// Spin-waits on a volatile flag (relaxed loads and stores), between two warps of a block and
// between the two blocks of a grid, with or without a sleep in the loop.
__global__ void volatile_spin_between_warps_kernel(volatile int* flag, int* out, int sleep) {
  if (threadIdx.x == 32) *flag = 1;
  if (threadIdx.x != 0) return;
  while (*flag == 0)
    if (sleep != 0) __nanosleep(100);
  *out = 1;
}

__global__ void volatile_spin_between_blocks_kernel(volatile int* flag, int* out, int sleep) {
  if (blockIdx.x == 1) {
    *flag = 1;
    return;
  }
  while (*flag == 0)
    if (sleep != 0) __nanosleep(100);
  *out = 1;
}

// A plain store races with the volatile loads that wait for it.
__global__ void plain_store_to_a_volatile_flag_kernel(int* flag, int* out) {
  if (threadIdx.x == 32) *flag = 1;
  if (threadIdx.x != 0) return;
  while (*static_cast<volatile int*>(flag) == 0) {
  }
  *out = 1;
}

// A relaxed flag without fences publishes nothing: the plain data races.
__global__ void volatile_flag_without_a_fence_kernel(int* data, volatile int* flag, int* out) {
  if (threadIdx.x == 32) {
    *data = 42;
    *flag = 1;
  }
  if (threadIdx.x != 0) return;
  while (*flag == 0) {
  }
  *out = *data;
}


// The last block publishes data[0] behind a volatile flag that block 0 waits for; `order` says
// where the writer's fences stand. (The writer first waits until block 0 has started, so that the
// two run side by side, on two OS threads: blocks that ran one after the other on one are ordered.)
enum FenceOrder : int {
  kFenceThenStore,         // __threadfence(); data = 42; flag = 1: the store is not ordered
  kStoreThenFence,         // data = 42; __threadfence(); flag = 1
  kStoreBetweenTwoFences,  // __threadfence(); data = 42; __threadfence(); flag = 1
};
__global__ void fenced_flag_between_blocks_kernel(int* data, volatile int* flag, int* started, int* out,
                                                  int order) {
  if (blockIdx.x == gridDim.x - 1) {
    while (atomicAdd(started, 0) == 0) __nanosleep(100);
    if (order != kStoreThenFence) __threadfence();
    data[0] = 42;
    if (order != kFenceThenStore) __threadfence();
    *flag = 1;
    return;
  }
  atomicAdd(started, 1);
  while (*flag == 0) {
  }
  __threadfence();
  *out = data[0];
}

// Every thread publishes its own element behind one flag that they all store to.
__global__ void all_publish_behind_one_flag_kernel(int* data, volatile int* flag) {
  data[blockIdx.x * blockDim.x + threadIdx.x] = 1;
  __threadfence();
  *flag = 1;
}

}  // namespace qdr

namespace {

using qdtest::device_alloc;

bool shared_histogram(unsigned threads) {
  std::vector<int> values(threads, 3);
  int* v = qdtest::upload(values);
  unsigned* bins = device_alloc<unsigned>(8);
  hostdevice::launch<&qdr::shared_histogram_kernel>(dim3(1), dim3(threads), 0, nullptr, v, bins);
  return cudaDeviceSynchronize() == cudaSuccess;
}
// (In a block of 256 threads, device threads share the checker's identities.)
bool shared_histogram_64() { return shared_histogram(64); }
bool shared_histogram_256() { return shared_histogram(256); }

bool missing_barrier() {
  int* out = device_alloc<int>(64);
  hostdevice::launch<&qdr::missing_barrier_kernel>(dim3(1), dim3(64), 0, nullptr, out);
  return cudaDeviceSynchronize() == cudaSuccess;
}

// (The total 64 bytes past the arrival count: the checker remembers only a few accesses per 8
// bytes, and the other blocks' spinning atomics would crowd out the first block's store before
// the next one comes.)
bool global_between_blocks() {
  int* counters = device_alloc<int>(32);
  cudaMemset(counters, 0, 32 * sizeof(int));
  hostdevice::launch<&qdr::global_between_blocks_kernel>(dim3(3), dim3(1), 0, nullptr, counters, counters + 16);
  return cudaDeviceSynchronize() == cudaSuccess;
}

bool streams_without_an_event() {
  cudaStream_t a, b;
  cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking);
  cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking);
  int* data = device_alloc<int>(32);
  int* out = device_alloc<int>(32);
  hostdevice::launch<&qdr::producer_kernel>(dim3(1), dim3(32), 0, a, data);
  hostdevice::launch<&qdr::consumer_kernel>(dim3(1), dim3(32), 0, b, data, out);
  return cudaDeviceSynchronize() == cudaSuccess;
}

// A blocking stream and the calling thread's own stream: no order between them without an event.
constexpr unsigned kBlocks = 4, kThreads = 64, kElements = kBlocks * kThreads;
bool blocking_stream_and_per_thread_stream(bool event) {
  cudaStream_t a;
  cudaStreamCreate(&a);
  cudaEvent_t produced;
  cudaEventCreate(&produced);
  int* data = device_alloc<int>(kElements);
  int* out = device_alloc<int>(kElements);
  hostdevice::launch<&qdr::producer_kernel>(dim3(kBlocks), dim3(kThreads), 0, a, data);
  if (event) {
    cudaEventRecord(produced, a);
    cudaStreamWaitEvent(cudaStreamPerThread, produced, 0);
  }
  hostdevice::launch<&qdr::consumer_kernel>(dim3(kBlocks), dim3(kThreads), 0, cudaStreamPerThread, data, out);
  if (cudaDeviceSynchronize() != cudaSuccess) return false;
  const std::vector<int> got = qdtest::download(out, kElements);
  for (unsigned i = 0; i < kElements; ++i)
    if (got[i] != static_cast<int>(i) * 3 + 1) return false;
  return true;
}
bool per_thread_stream_without_an_event() { return blocking_stream_and_per_thread_stream(false); }
bool per_thread_stream_after_an_event() { return blocking_stream_and_per_thread_stream(true); }

bool host_rewrites_pinned_source() {
  cudaStream_t s;
  cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
  int* pinned = nullptr;
  cudaHostAlloc(reinterpret_cast<void**>(&pinned), 64 * sizeof(int), cudaHostAllocDefault);
  int* dev = device_alloc<int>(64);
  int* flag = nullptr;
  cudaHostAlloc(reinterpret_cast<void**>(&flag), sizeof(int), cudaHostAllocDefault);
  *flag = 0;
  hostdevice::launch<&qdr::unordered_gate_kernel>(dim3(1), dim3(1), 0, s, flag);
  cudaMemcpyAsync(dev, pinned, 64 * sizeof(int), cudaMemcpyHostToDevice, s);
  for (int i = 0; i < 64; ++i) pinned[i] = i;  // the copy has not read it yet
  __atomic_store_n(flag, 1, __ATOMIC_RELAXED);
  return cudaStreamSynchronize(s) == cudaSuccess;
}

bool host_reads_pinned_too_early() {
  cudaStream_t s;
  cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
  int* pinned = nullptr;
  cudaHostAlloc(reinterpret_cast<void**>(&pinned), 64 * sizeof(int), cudaHostAllocDefault);
  int* dev = device_alloc<int>(64);
  cudaMemset(dev, 1, 64 * sizeof(int));
  cudaDeviceSynchronize();
  int* flag = nullptr;
  cudaHostAlloc(reinterpret_cast<void**>(&flag), sizeof(int), cudaHostAllocDefault);
  *flag = 0;
  hostdevice::launch<&qdr::unordered_gate_kernel>(dim3(1), dim3(1), 0, s, flag);
  cudaMemcpyAsync(pinned, dev, 64 * sizeof(int), cudaMemcpyDeviceToHost, s);
  volatile int sum = 0;
  for (int i = 0; i < 64; ++i) sum = sum + pinned[i];  // not yet known to be done
  __atomic_store_n(flag, 1, __ATOMIC_RELAXED);
  return cudaStreamSynchronize(s) == cudaSuccess;
}

// The copy back into pinned memory waits behind a 5 ms kernel; the host reads before or after
// synchronising with the stream.
bool pinned_copy_behind_a_kernel(bool synchronise_first) {
  cudaStream_t s;
  cudaStreamCreate(&s);
  int* pinned = nullptr;
  cudaHostAlloc(reinterpret_cast<void**>(&pinned), 64 * sizeof(int), cudaHostAllocDefault);
  int* dev = device_alloc<int>(65);
  cudaMemset(dev, 1, 64 * sizeof(int));
  hostdevice::launch<&qdr::busy_kernel>(dim3(1), dim3(1), 0, s, dev + 64, 5000LL * 3000);
  cudaMemcpyAsync(pinned, dev, 64 * sizeof(int), cudaMemcpyDeviceToHost, s);
  if (synchronise_first && cudaStreamSynchronize(s) != cudaSuccess) return false;
  int sum = 0;
  for (int i = 0; i < 64; ++i) sum += pinned[i];
  return cudaStreamSynchronize(s) == cudaSuccess && (!synchronise_first || sum == 64 * 0x01010101);
}
bool host_reads_pinned_before_its_copy() { return pinned_copy_behind_a_kernel(false); }
bool host_reads_pinned_after_the_synchronise() { return pinned_copy_behind_a_kernel(true); }

template <void (*K)(const float*, float*)>
bool cp_async(bool check) {
  std::vector<float> values(64);
  for (unsigned i = 0; i < 64; ++i) values[i] = static_cast<float>(i) + 0.5f;
  const float* in = qdtest::upload(values);
  float* out = device_alloc<float>(64);
  hostdevice::launch<K>(dim3(1), dim3(64), 0, nullptr, in, out);
  if (cudaDeviceSynchronize() != cudaSuccess) return false;
  const std::vector<float> got = qdtest::download(out, 64);
  for (unsigned i = 0; check && i < 64; ++i)
    if (got[i] != values[(i + 1) % 64]) return false;
  return true;
}
bool cp_async_read_before_wait() { return cp_async<&qdr::cp_async_read_before_wait_kernel>(false); }
bool cp_async_wait_then_barrier() { return cp_async<&qdr::cp_async_wait_then_barrier_kernel>(true); }

template <void (*K)(volatile int*, int*, int)>
bool volatile_spin(dim3 grid, dim3 block, int sleep) {
  int* cells = device_alloc<int>(2);
  cudaMemset(cells, 0, 2 * sizeof(int));
  hostdevice::launch<K>(grid, block, 0, nullptr, cells, cells + 1, sleep);
  return cudaDeviceSynchronize() == cudaSuccess && qdtest::download(cells + 1, 1)[0] == 1;
}
bool spin_between_warps() { return volatile_spin<&qdr::volatile_spin_between_warps_kernel>(dim3(1), dim3(64), 0); }
bool spin_between_warps_sleeping() {
  return volatile_spin<&qdr::volatile_spin_between_warps_kernel>(dim3(1), dim3(64), 1);
}
bool spin_between_blocks() { return volatile_spin<&qdr::volatile_spin_between_blocks_kernel>(dim3(2), dim3(1), 0); }
bool spin_between_blocks_sleeping() {
  return volatile_spin<&qdr::volatile_spin_between_blocks_kernel>(dim3(2), dim3(1), 1);
}

bool plain_store_to_a_volatile_flag() {
  int* cells = device_alloc<int>(2);
  cudaMemset(cells, 0, 2 * sizeof(int));
  hostdevice::launch<&qdr::plain_store_to_a_volatile_flag_kernel>(dim3(1), dim3(64), 0, nullptr, cells, cells + 1);
  return cudaDeviceSynchronize() == cudaSuccess;
}

// (The data and the flag 64 bytes apart: the checker remembers only a few accesses per 8 bytes, and
// the spin's loads would crowd out the store it must find.)
bool volatile_flag_without_a_fence() {
  int* cells = device_alloc<int>(48);
  cudaMemset(cells, 0, 48 * sizeof(int));
  hostdevice::launch<&qdr::volatile_flag_without_a_fence_kernel>(dim3(1), dim3(64), 0, nullptr, cells, cells + 16,
                                                                  cells + 32);
  return cudaDeviceSynchronize() == cudaSuccess;
}

bool fenced_flag_between_blocks(qdr::FenceOrder order) {
  int* cells = device_alloc<int>(48);
  cudaMemset(cells, 0, 48 * sizeof(int));
  hostdevice::launch<&qdr::fenced_flag_between_blocks_kernel>(dim3(2), dim3(1), 0, nullptr, cells, cells + 16,
                                                              cells + 24, cells + 32, static_cast<int>(order));
  return cudaDeviceSynchronize() == cudaSuccess && qdtest::download(cells + 32, 1)[0] == 42;
}
bool store_after_the_fence() { return fenced_flag_between_blocks(qdr::kFenceThenStore); }
bool store_then_fence() { return fenced_flag_between_blocks(qdr::kStoreThenFence); }
bool store_between_two_fences() { return fenced_flag_between_blocks(qdr::kStoreBetweenTwoFences); }

// What runs on the stream ahead of the busy kernel and the copy back into pinned memory.
enum class Ahead { fill_kernel, staging_kernel, memset, device_copy, event_record };

// A non-blocking stream: `ahead`, a 5 ms kernel, then the copy of `dev` into pinned memory; the host
// reads before or after synchronising with the stream. The kernels' blocks of 256 threads run on
// both OS threads of the stream with two workers.
bool pinned_copy_behind(Ahead ahead, bool synchronise_first) {
  cudaStream_t s;
  cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
  cudaEvent_t e;
  cudaEventCreate(&e);
  int* pinned = nullptr;
  cudaHostAlloc(reinterpret_cast<void**>(&pinned), kElements * sizeof(int), cudaHostAllocDefault);
  int* dev = device_alloc<int>(kBlocks * kElements);
  int* other = device_alloc<int>(kBlocks * kElements + 1);
  cudaMemset(dev, 0, kBlocks * kElements * sizeof(int));
  cudaMemset(other, 0, (kBlocks * kElements + 1) * sizeof(int));
  cudaDeviceSynchronize();
  int expected = 0;
  switch (ahead) {
    case Ahead::fill_kernel:
      hostdevice::launch<&qdr::producer_kernel>(dim3(kBlocks), dim3(kElements), 0, s, dev);
      expected = 3;  // element 1
      break;
    case Ahead::staging_kernel:
      hostdevice::launch<&qdr::staged_producer_kernel>(dim3(kBlocks), dim3(kElements), 0, s, other, dev);
      expected = 1;
      break;
    case Ahead::memset:
      cudaMemsetAsync(dev, 1, kElements * sizeof(int), s);
      expected = 0x01010101;
      break;
    case Ahead::device_copy:
      hostdevice::launch<&qdr::producer_kernel>(dim3(1), dim3(kElements), 0, s, other);
      cudaStreamSynchronize(s);
      cudaMemcpyAsync(dev, other, kElements * sizeof(int), cudaMemcpyDeviceToDevice, s);
      expected = 3;
      break;
    case Ahead::event_record:
      cudaEventRecord(e, s);
      break;
  }
  hostdevice::launch<&qdr::busy_kernel>(dim3(1), dim3(1), 0, s, other + kBlocks * kElements, 5000LL * 3000);
  cudaMemcpyAsync(pinned, dev, kElements * sizeof(int), cudaMemcpyDeviceToHost, s);
  if (synchronise_first && cudaStreamSynchronize(s) != cudaSuccess) return false;
  const int seen = pinned[1];
  return cudaStreamSynchronize(s) == cudaSuccess && (!synchronise_first || seen == expected);
}
template <Ahead A>
bool pinned_read_before_its_copy() {
  return pinned_copy_behind(A, false);
}
template <Ahead A>
bool pinned_read_after_the_synchronise() {
  return pinned_copy_behind(A, true);
}

struct RaceCase {
  const char* name;
  bool (*run)();  // false: a wrong result or an error
  const char* where;    // a frame of the report; null: correct, no report
  const char* earlier;  // a frame of the earlier access (null: `where` is in one of the two)
};

const RaceCase kCases[] = {
    {"SharedHistogramPlainAdd", &shared_histogram_64, "shared_histogram_kernel", nullptr},
    {"SharedHistogramPlainAddIn256Threads", &shared_histogram_256, "shared_histogram_kernel", nullptr},
    {"MissingBarrierInABlock", &missing_barrier, "missing_barrier_kernel", nullptr},
    {"GlobalMemoryBetweenBlocks", &global_between_blocks, "global_between_blocks_kernel", nullptr},
    {"StreamsWithoutAnEvent", &streams_without_an_event, "_kernel", nullptr},
    {"BlockingStreamAndPerThreadStreamWithoutAnEvent", &per_thread_stream_without_an_event, "_kernel", nullptr},
    {"HostRewritesPinnedSourceOfAQueuedCopy", &host_rewrites_pinned_source, "host_rewrites_pinned_source", nullptr},
    {"HostReadsPinnedBeforeTheCopyIsDone", &host_reads_pinned_too_early, "host_reads_pinned_too_early", nullptr},
    {"HostReadsPinnedBeforeItsCopyBehindAKernel", &host_reads_pinned_before_its_copy, "pinned_copy_behind_a_kernel",
     nullptr},
    {"CpAsyncDestinationReadBeforeTheWait", &cp_async_read_before_wait, "cp_async_read_before_wait_kernel",
     "issue_async_copy"},
    {"PlainStoreToAVolatileFlag", &plain_store_to_a_volatile_flag, "plain_store_to_a_volatile_flag_kernel", nullptr},
    {"VolatileFlagWithoutAFence", &volatile_flag_without_a_fence, "volatile_flag_without_a_fence_kernel", nullptr},
    {"StoreAfterTheFenceBeforeTheFlag", &store_after_the_fence, "fenced_flag_between_blocks_kernel", nullptr},
    {"PinnedReadBeforeItsCopyBehindAFillKernel", &pinned_read_before_its_copy<Ahead::fill_kernel>,
     "pinned_copy_behind", nullptr},
    {"PinnedReadBeforeItsCopyBehindAStagingKernel", &pinned_read_before_its_copy<Ahead::staging_kernel>,
     "pinned_copy_behind", nullptr},
    {"PinnedReadBeforeItsCopyBehindAMemset", &pinned_read_before_its_copy<Ahead::memset>, "pinned_copy_behind",
     nullptr},
    {"PinnedReadBeforeItsCopyBehindADeviceCopy", &pinned_read_before_its_copy<Ahead::device_copy>,
     "pinned_copy_behind", nullptr},
    {"PinnedReadBeforeItsCopyBehindAnEventRecord", &pinned_read_before_its_copy<Ahead::event_record>,
     "pinned_copy_behind", nullptr},
    {"BlockingStreamAndPerThreadStreamAfterAnEvent", &per_thread_stream_after_an_event, nullptr, nullptr},
    {"HostReadsPinnedAfterTheSynchronise", &host_reads_pinned_after_the_synchronise, nullptr, nullptr},
    {"CpAsyncWaitThenBarrier", &cp_async_wait_then_barrier, nullptr, nullptr},
    {"VolatileSpinBetweenWarps", &spin_between_warps, nullptr, nullptr},
    {"VolatileSpinBetweenWarpsWithNanosleep", &spin_between_warps_sleeping, nullptr, nullptr},
    {"VolatileSpinBetweenBlocks", &spin_between_blocks, nullptr, nullptr},
    {"VolatileSpinBetweenBlocksWithNanosleep", &spin_between_blocks_sleeping, nullptr, nullptr},
    {"StoreThenFenceThenFlag", &store_then_fence, nullptr, nullptr},
    {"StoreBetweenTwoFencesThenFlag", &store_between_two_fences, nullptr, nullptr},
    {"PinnedReadAfterTheSynchroniseBehindAFillKernel", &pinned_read_after_the_synchronise<Ahead::fill_kernel>, nullptr,
     nullptr},
    {"PinnedReadAfterTheSynchroniseBehindAStagingKernel", &pinned_read_after_the_synchronise<Ahead::staging_kernel>,
     nullptr, nullptr},
    {"PinnedReadAfterTheSynchroniseBehindAMemset", &pinned_read_after_the_synchronise<Ahead::memset>, nullptr, nullptr},
    {"PinnedReadAfterTheSynchroniseBehindADeviceCopy", &pinned_read_after_the_synchronise<Ahead::device_copy>, nullptr,
     nullptr},
    {"PinnedReadAfterTheSynchroniseBehindAnEventRecord", &pinned_read_after_the_synchronise<Ahead::event_record>,
     nullptr, nullptr},
};

class Race : public qdtest::HostDevice, public ::testing::WithParamInterface<RaceCase> {};

// Both accesses: the current one and the earlier one it conflicts with (either may be atomic).
std::string report_of(const RaceCase& c) {
  const std::string access = "(Write|Read|Atomic write|Atomic read) of size(.|\n)*";
  const std::string previous = "Previous (atomic )?(write|read) of size";
  const std::string where = c.where;
  if (c.earlier != nullptr)
    return "WARNING: ThreadSanitizer: data race(.|\n)*" + access + where + "(.|\n)*" + previous + "(.|\n)*" + c.earlier;
  return "WARNING: ThreadSanitizer: data race(.|\n)*" + access + "(" + where + "(.|\n)*" + previous + "|" + previous +
         "(.|\n)*" + where + ")";
}

TEST_P(Race, IsReportedUnderEverySchedule) {
  const RaceCase& c = GetParam();
  const bool reported = c.where != nullptr;
  if (reported && !qdtest::kRaceChecker) GTEST_SKIP() << "needs the race checker's build (scripts/sanitize.sh thread)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int workers : {1, 2}) {
    for (unsigned long long seed : {0ull, 1ull, 2ull}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, seed " << seed);
      EXPECT_EXIT(
          {
            qdhd_set_worker_threads(workers);
            qdhd_set_schedule_seed(seed);
            const bool ok = c.run();
            std::exit(ok ? 0 : 1);
          },
          ::testing::ExitedWithCode(reported ? 66 : 0), reported ? report_of(c) : std::string());
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Kinds, Race, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What volatile stores after fences published is kept per place only while the memory lives: a
// free or a reset gives it back, however many allocations come and go.
enum class GiveBack { free, free_host, reset };

class PublishedMarks : public qdtest::HostDevice, public ::testing::WithParamInterface<GiveBack> {};

TEST_P(PublishedMarks, GoWithTheMemory) {
  if (!qdtest::kRaceChecker) GTEST_SKIP() << "needs the race checker's build (scripts/sanitize.sh thread)";
  const GiveBack how = GetParam();
  if (how == GiveBack::reset) ASSERT_EQ(cudaDeviceReset(), cudaSuccess);  // (what earlier tests left goes too)
  const unsigned long long before = qdhd_counter("published_marks");
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    int* cells = nullptr;
    if (how == GiveBack::free_host) {
      ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&cells), 48 * sizeof(int), cudaHostAllocDefault), cudaSuccess);
      std::memset(cells, 0, 48 * sizeof(int));
    } else {
      cells = device_alloc<int>(48);
      ASSERT_EQ(cudaMemset(cells, 0, 48 * sizeof(int)), cudaSuccess);
    }
    hostdevice::launch<&qdr::fenced_flag_between_blocks_kernel>(dim3(2), dim3(1), 0, nullptr, cells, cells + 16,
                                                                cells + 24, cells + 32,
                                                                static_cast<int>(qdr::kStoreThenFence));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(how == GiveBack::free_host ? cells[32] : qdtest::download(cells + 32, 1)[0], 42);
    EXPECT_GT(qdhd_counter("published_marks"), before);  // the flag's
    switch (how) {
      case GiveBack::free: ASSERT_EQ(cudaFree(cells), cudaSuccess); break;
      case GiveBack::free_host: ASSERT_EQ(cudaFreeHost(cells), cudaSuccess); break;
      case GiveBack::reset: ASSERT_EQ(cudaDeviceReset(), cudaSuccess); break;
    }
    ASSERT_EQ(qdhd_counter("published_marks"), before);
  }
}
INSTANTIATE_TEST_SUITE_P(ByFreeOrReset, PublishedMarks,
                         ::testing::Values(GiveBack::free, GiveBack::free_host, GiveBack::reset),
                         [](const auto& info) {
                           return std::string(info.param == GiveBack::free        ? "Free"
                                              : info.param == GiveBack::free_host ? "FreeHost"
                                                                                  : "Reset");
                         });

// Memory that stays allocated keeps the marks of the last 64 device threads that stored at a place,
// however many more do: here the 4 x 256 threads of a grid on each of two streams (each stream's
// OS threads are identities of their own), ten times.
using PublishedMarksAtLiveMemory = qdtest::HostDevice;

TEST_F(PublishedMarksAtLiveMemory, AreThoseOfTheLast64Storers) {
  if (!qdtest::kRaceChecker) GTEST_SKIP() << "needs the race checker's build (scripts/sanitize.sh thread)";
  const unsigned long long before = qdhd_counter("published_marks");
  cudaStream_t streams[2];
  int* data[2];
  int* flag = device_alloc<int>(1);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(cudaStreamCreateWithFlags(&streams[i], cudaStreamNonBlocking), cudaSuccess);
    data[i] = device_alloc<int>(1024);
  }
  for (int round = 0; round < 10; ++round)
    for (int i = 0; i < 2; ++i)
      hostdevice::launch<&qdr::all_publish_behind_one_flag_kernel>(dim3(4), dim3(256), 0, streams[i], data[i], flag);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(qdhd_counter("published_marks"), before + 64);
  for (int i = 0; i < 2; ++i) {
    cudaStreamDestroy(streams[i]);
    cudaFree(data[i]);
  }
  cudaFree(flag);
}

}  // namespace
