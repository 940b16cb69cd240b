// The race checker's build (scripts/sanitize.sh thread): conflicting accesses that no barrier,
// collective, atomic, stream order or event orders are reported with both accesses, in shared and
// global memory, within a block, between blocks and streams, and between the host and queued
// copies. Each bug runs in a child process, which the first report ends; the correct patterns of
// test_patterns.cpp run in this build without a report.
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

__global__ void global_between_blocks_kernel(int* total) { *total += 1; }

__global__ void producer_kernel(int* data) { data[threadIdx.x] = static_cast<int>(threadIdx.x) * 3; }
__global__ void consumer_kernel(const int* data, int* out) { out[threadIdx.x] = data[threadIdx.x] + 1; }

}  // namespace qdr

namespace {

using qdtest::device_alloc;

void shared_histogram() {
  std::vector<int> values(64, 3);
  int* v = qdtest::upload(values);
  unsigned* bins = device_alloc<unsigned>(8);
  hostdevice::launch<&qdr::shared_histogram_kernel>(dim3(1), dim3(64), 0, nullptr, v, bins);
  cudaDeviceSynchronize();
}

void missing_barrier() {
  int* out = device_alloc<int>(64);
  hostdevice::launch<&qdr::missing_barrier_kernel>(dim3(1), dim3(64), 0, nullptr, out);
  cudaDeviceSynchronize();
}

void global_between_blocks() {
  int* total = device_alloc<int>(1);
  cudaMemset(total, 0, 4);
  hostdevice::launch<&qdr::global_between_blocks_kernel>(dim3(8), dim3(1), 0, nullptr, total);
  cudaDeviceSynchronize();
}

void streams_without_an_event() {
  cudaStream_t a, b;
  cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking);
  cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking);
  int* data = device_alloc<int>(32);
  int* out = device_alloc<int>(32);
  hostdevice::launch<&qdr::producer_kernel>(dim3(1), dim3(32), 0, a, data);
  hostdevice::launch<&qdr::consumer_kernel>(dim3(1), dim3(32), 0, b, data, out);
  cudaDeviceSynchronize();
}

void host_rewrites_pinned_source() {
  cudaStream_t s;
  cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
  int* pinned = nullptr;
  cudaHostAlloc(reinterpret_cast<void**>(&pinned), 64 * sizeof(int), cudaHostAllocDefault);
  int* dev = device_alloc<int>(64);
  cudaMemcpyAsync(dev, pinned, 64 * sizeof(int), cudaMemcpyHostToDevice, s);
  for (int i = 0; i < 64; ++i) pinned[i] = i;  // the copy may not have read it yet
  cudaStreamSynchronize(s);
}

void host_reads_pinned_too_early() {
  cudaStream_t s;
  cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
  int* pinned = nullptr;
  cudaHostAlloc(reinterpret_cast<void**>(&pinned), 64 * sizeof(int), cudaHostAllocDefault);
  int* dev = device_alloc<int>(64);
  cudaMemset(dev, 1, 64 * sizeof(int));
  cudaDeviceSynchronize();
  cudaMemcpyAsync(pinned, dev, 64 * sizeof(int), cudaMemcpyDeviceToHost, s);
  volatile int sum = 0;
  for (int i = 0; i < 64; ++i) sum = sum + pinned[i];  // not yet known to be done
  cudaStreamSynchronize(s);
}

struct RaceCase {
  const char* name;
  void (*run)();
  const char* where;  // a frame of the report
};

const RaceCase kRaces[] = {
    {"SharedHistogramPlainAdd", &shared_histogram, "shared_histogram_kernel"},
    {"MissingBarrierInABlock", &missing_barrier, "missing_barrier_kernel"},
    {"GlobalMemoryBetweenBlocks", &global_between_blocks, "global_between_blocks_kernel"},
    {"StreamsWithoutAnEvent", &streams_without_an_event, "_kernel"},
    {"HostRewritesPinnedSourceOfAQueuedCopy", &host_rewrites_pinned_source, "host_rewrites_pinned_source"},
    {"HostReadsPinnedBeforeTheCopyIsDone", &host_reads_pinned_too_early, "host_reads_pinned_too_early"},
};

class Race : public qdtest::HostDevice, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(Race, IsReportedWithBothAccesses) {
  if (!qdtest::kRaceChecker) GTEST_SKIP() << "needs the race checker's build (scripts/sanitize.sh thread)";
  const RaceCase& c = GetParam();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both accesses: the current one and the earlier one it conflicts with.
  const std::string where = c.where;
  const std::string report = "WARNING: ThreadSanitizer: data race(.|\n)*(Write|Read) of size(.|\n)*(" + where +
                             "(.|\n)*Previous (write|read) of size|Previous (write|read) of size(.|\n)*" + where + ")";
  EXPECT_EXIT(
      {
        qdhd_set_worker_threads(2);
        c.run();
        std::exit(0);
      },
      ::testing::ExitedWithCode(66), report);
}
INSTANTIATE_TEST_SUITE_P(Kinds, Race, ::testing::ValuesIn(kRaces),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
