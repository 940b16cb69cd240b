// Costs of the host device's execution model: raw fiber switches, switches through block barriers,
// a 256-thread block with 20 barriers, warp-shuffle reductions, and per-launch overhead.
#include <boost/context/fiber.hpp>
#include <chrono>
#include <cstdio>
#include <vector>

#include <hostdevice/controls.h>
#include <hostdevice/cuda.h>

namespace bench {

__global__ void barriers_kernel(int* out, int rounds) {
  __shared__ int s[256];
  int v = threadIdx.x;
  for (int r = 0; r < rounds; ++r) {
    s[threadIdx.x] = v;
    __syncthreads();
    v += s[(threadIdx.x + 1) % blockDim.x];
  }
  if (threadIdx.x == 0) out[blockIdx.x] = v;
}

__global__ void shuffle_reduce_kernel(const float* in, float* out, int n) {
  float v = 0;
  for (int i = threadIdx.x; i < n; i += blockDim.x) v += in[static_cast<long>(blockIdx.x) * n + i];
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  if (threadIdx.x % 32 == 0) atomicAdd(&out[blockIdx.x], v);
}

__global__ void empty_kernel(int*) {}

__global__ void loop_kernel(float* p, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) p[i] = p[i] * 2.0f + 1.0f;
}

}  // namespace bench

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void raw_switches() {
  namespace ctx = boost::context;
  const int fibers = 256, rounds = 2000;
  std::vector<ctx::fiber> fs;
  bool stop = false;
  for (int i = 0; i < fibers; ++i) {
    fs.emplace_back([&stop](ctx::fiber&& sink) {
      while (!stop) sink = std::move(sink).resume();
      return std::move(sink);
    });
  }
  const auto t0 = clock_type::now();
  for (int r = 0; r < rounds; ++r)
    for (auto& f : fs) f = std::move(f).resume();
  const double t = seconds_since(t0);
  stop = true;
  for (auto& f : fs) f = std::move(f).resume();
  const double switches = 2.0 * fibers * rounds;
  std::printf("raw Boost.Context switches:          %8.1f M/s (%.1f ns each)\n", switches / t / 1e6,
              t / switches * 1e9);
}

void barrier_blocks() {
  int* out = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&out), 1024 * sizeof(int));
  qdhd_set_worker_threads(1);
  const int rounds = 20, reps = 200;
  hostdevice::launch<&bench::barriers_kernel>(dim3(1), dim3(256), 0, nullptr, out, rounds);
  cudaDeviceSynchronize();
  auto t0 = clock_type::now();
  for (int i = 0; i < reps; ++i) hostdevice::launch<&bench::barriers_kernel>(dim3(1), dim3(256), 0, nullptr, out, rounds);
  cudaDeviceSynchronize();
  const double per_block = seconds_since(t0) / reps;
  // Each barrier passes control once through every thread: one fiber switch per thread per barrier.
  const double switches = 256.0 * rounds;
  std::printf("256-thread block, 20 barriers:       %8.1f us per block (%.1f ns and one switch per thread and\n"
              "                                     barrier: %.1f M device-thread switches/s, one core)\n",
              per_block * 1e6, per_block / switches * 1e9, switches / per_block / 1e6);

  qdhd_set_worker_threads(0);
  const int blocks = 512;
  t0 = clock_type::now();
  hostdevice::launch<&bench::barriers_kernel>(dim3(blocks), dim3(256), 0, nullptr, out, rounds);
  cudaDeviceSynchronize();
  const double grid = seconds_since(t0);
  std::printf("512 such blocks on all workers:      %8.2f ms (%.1f us per block)\n", grid * 1e3, grid / blocks * 1e6);
  cudaFree(out);
}

void shuffle_rows() {
  const int rows = 64, cols = 32000;
  float *in = nullptr, *out = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&in), sizeof(float) * rows * cols);
  cudaMalloc(reinterpret_cast<void**>(&out), sizeof(float) * rows);
  cudaMemset(in, 0, sizeof(float) * rows * cols);
  cudaMemset(out, 0, sizeof(float) * rows);
  const auto t0 = clock_type::now();
  hostdevice::launch<&bench::shuffle_reduce_kernel>(dim3(rows), dim3(256), 0, nullptr, in, out, cols);
  cudaDeviceSynchronize();
  std::printf("64 rows x 32000 shuffle reduction:   %8.2f ms\n", seconds_since(t0) * 1e3);
  cudaFree(in);
  cudaFree(out);
}

void launch_overhead() {
  int* p = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&p), 4);
  const int reps = 2000;
  auto t0 = clock_type::now();
  for (int i = 0; i < reps; ++i) hostdevice::launch<&bench::empty_kernel>(dim3(1), dim3(32), 0, nullptr, p);
  cudaDeviceSynchronize();
  std::printf("empty launch, queued back to back:   %8.2f us per launch\n", seconds_since(t0) / reps * 1e6);
  t0 = clock_type::now();
  for (int i = 0; i < reps; ++i) {
    hostdevice::launch<&bench::empty_kernel>(dim3(1), dim3(32), 0, nullptr, p);
    cudaStreamSynchronize(nullptr);
  }
  std::printf("empty launch + stream synchronize:   %8.2f us per round trip\n", seconds_since(t0) / reps * 1e6);
  cudaFree(p);

  const int n = 1 << 20;
  float* f = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&f), n * sizeof(float));
  t0 = clock_type::now();
  for (int i = 0; i < 10; ++i) hostdevice::launch<&bench::loop_kernel>(dim3(n / 256), dim3(256), 0, nullptr, f, n);
  cudaDeviceSynchronize();
  std::printf("elementwise 1M floats (4096 blocks): %8.2f ms per launch\n", seconds_since(t0) / 10 * 1e3);
  cudaFree(f);
}

}  // namespace

int main() {
  raw_switches();
  barrier_blocks();
  shuffle_rows();
  launch_overhead();
  return 0;
}
