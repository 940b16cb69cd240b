// The fixed cost of a launch: a one-block kernel of 32 threads that does nothing, with no pointer
// arguments and with four (into device memory), on one worker thread. Two figures each: launches
// queued back to back on a stream and synchronised once ("throughput"), and each launch followed by
// its synchronisation ("round trip"); the median of several repetitions, in microseconds. Only the
// public runtime is used, so that the same source builds against an older tree of the host device.
//
// Usage: hostdevice_launch_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <hostdevice/controls.h>
#include <hostdevice/cuda.h>

namespace bench {

__global__ void no_pointers(int n) {
  if (n < 0) __trap();
}

__global__ void four_pointers(float* a, const float* b, int* c, const int* d) {
  if (a == nullptr && b == nullptr && c == nullptr && d == nullptr) __trap();
}

}  // namespace bench

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kQueued = 2000;
constexpr int kRoundTrips = 1000;

struct Buffers {
  float* a = nullptr;
  float* b = nullptr;
  int* c = nullptr;
  int* d = nullptr;
};

void launch_one(const Buffers* four, cudaStream_t s) {
  if (four == nullptr)
    hostdevice::launch<&bench::no_pointers>(dim3(1), dim3(32), 0, s, 1);
  else
    hostdevice::launch<&bench::four_pointers>(dim3(1), dim3(32), 0, s, four->a, four->b, four->c, four->d);
}

double microseconds_since(clock_type::time_point t0, int launches) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count() / launches;
}

double throughput(const Buffers* four, cudaStream_t s) {
  const auto t0 = clock_type::now();
  for (int i = 0; i < kQueued; ++i) launch_one(four, s);
  cudaStreamSynchronize(s);
  return microseconds_since(t0, kQueued);
}

double round_trip(const Buffers* four, cudaStream_t s) {
  const auto t0 = clock_type::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    launch_one(four, s);
    cudaStreamSynchronize(s);
  }
  return microseconds_since(t0, kRoundTrips);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void check(cudaError_t e, const char* what) {
  if (e == cudaSuccess) return;
  std::fprintf(stderr, "%s: %s\n", what, cudaGetErrorString(e));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  qdhd_set_worker_threads(1);
  Buffers four;
  // 4 KiB each: the host device's fill in front of such an allocation is nearly a page.
  check(cudaMalloc(reinterpret_cast<void**>(&four.a), 4096), "cudaMalloc");
  check(cudaMalloc(reinterpret_cast<void**>(&four.b), 4096), "cudaMalloc");
  check(cudaMalloc(reinterpret_cast<void**>(&four.c), 4096), "cudaMalloc");
  check(cudaMalloc(reinterpret_cast<void**>(&four.d), 4096), "cudaMalloc");
  cudaStream_t s = nullptr;
  check(cudaStreamCreate(&s), "cudaStreamCreate");

  // The stream's thread, the kernels' registration and the first-grid work happen before timing.
  for (const Buffers* args : {static_cast<const Buffers*>(nullptr), static_cast<const Buffers*>(&four)}) {
    for (int i = 0; i < 100; ++i) launch_one(args, s);
    check(cudaStreamSynchronize(s), "warm-up");
  }

  std::vector<double> queued[2], trips[2];
  for (int r = 0; r < reps; ++r) {
    for (int k = 0; k < 2; ++k) {
      const Buffers* args = k == 0 ? nullptr : &four;
      queued[k].push_back(throughput(args, s));
      trips[k].push_back(round_trip(args, s));
    }
  }
  check(cudaGetLastError(), "launches");
  for (int k = 0; k < 2; ++k)
    std::printf("%d pointer arguments: throughput %6.2f us per launch, round trip %6.2f us (median of %d)\n",
                k == 0 ? 0 : 4, median(queued[k]), median(trips[k]), reps);

  cudaStreamDestroy(s);
  cudaFree(four.a);
  cudaFree(four.b);
  cudaFree(four.c);
  cudaFree(four.d);
  return 0;
}
