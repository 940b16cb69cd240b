// Time of a 256x256x256 int8 GEMM built from 16x16x16 WMMA fragments on one worker thread (one warp
// per output tile, k in steps of 16), checked against plain loops. Target: well under a second.
#include <chrono>
#include <cstdio>
#include <vector>

#include <hostdevice/controls.h>
#include <hostdevice/cuda.h>

namespace {

using namespace nvcuda;
constexpr int kN = 256;

__global__ void gemm_kernel(const signed char* a, const signed char* b, int* c) {
  const int tm = blockIdx.y * 16, tn = blockIdx.x * 16;
  wmma::fragment<wmma::accumulator, 16, 16, 16, int> acc;
  wmma::fill_fragment(acc, 0);
  for (int k = 0; k < kN; k += 16) {
    wmma::fragment<wmma::matrix_a, 16, 16, 16, signed char, wmma::row_major> fa;
    wmma::fragment<wmma::matrix_b, 16, 16, 16, signed char, wmma::col_major> fb;
    wmma::load_matrix_sync(fa, a + tm * kN + k, kN);
    wmma::load_matrix_sync(fb, b + tn * kN + k, kN);
    wmma::mma_sync(acc, fa, fb, acc);
  }
  wmma::store_matrix_sync(c + tm * kN + tn, acc, kN, wmma::mem_row_major);
}

}  // namespace

int main() {
  qdhd_set_worker_threads(1);
  std::vector<signed char> a(kN * kN), b(kN * kN);
  for (int i = 0; i < kN * kN; ++i) {
    a[i] = static_cast<signed char>(i * 37 % 251 - 128);
    b[i] = static_cast<signed char>(i * 91 % 241 - 120);
  }
  signed char *da = nullptr, *db = nullptr;
  int* dc = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&da), a.size());
  cudaMalloc(reinterpret_cast<void**>(&db), b.size());
  cudaMalloc(reinterpret_cast<void**>(&dc), sizeof(int) * kN * kN);
  cudaMemcpy(da, a.data(), a.size(), cudaMemcpyHostToDevice);
  cudaMemcpy(db, b.data(), b.size(), cudaMemcpyHostToDevice);
  double best = 1e30;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    hostdevice::launch<&gemm_kernel>(dim3(kN / 16, kN / 16), dim3(32), 0, nullptr,
                                     static_cast<const signed char*>(da), static_cast<const signed char*>(db), dc);
    if (cudaDeviceSynchronize() != cudaSuccess) {
      std::printf("launch failed: %s\n", qdhd_last_fault());
      return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    best = ms < best ? ms : best;
  }
  std::vector<int> c(kN * kN);
  cudaMemcpy(c.data(), dc, sizeof(int) * c.size(), cudaMemcpyDeviceToHost);
  long wrong = 0;
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j) {
      int s = 0;
      for (int k = 0; k < kN; ++k) s += a[i * kN + k] * b[j * kN + k];
      wrong += s != c[i * kN + j];
    }
  std::printf("int8 GEMM %dx%dx%d from %d mma_sync calls, one worker: %.1f ms (best of 5), %ld wrong\n", kN, kN,
              kN, (kN / 16) * (kN / 16) * (kN / 16), best, wrong);
  cudaFree(da);
  cudaFree(db);
  cudaFree(dc);
  return wrong == 0 ? 0 : 1;
}
