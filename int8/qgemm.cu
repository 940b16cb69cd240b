// GPU unit `qgemm`: the launchers of the int8 product. They choose between a zero fill (k = 0), the
// matrix-vector kernel (m = 1) and one of three tile variants of the pipelined tensor-core kernel,
// which a per-shape tuner times once and remembers; under stream capture the tuner is bypassed in
// favour of the first variant so that the product can be recorded into a graph.
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>

#include "frame/errors.h"
#include "int8/qgemm.h"
#include "int8/qgemm_pipe_kernel.cuh"
#include "int8/qgemv_kernel.cuh"

namespace quandrel {
namespace {

struct qgemm_variant {
  int tile;  // BM = BN
  int bk;
  int threads;
  int frags_m;
  int frags_n;
};

constexpr qgemm_variant qgemm_variants[3] = {
    {64, 64, 256, 2, 1},
    {64, 128, 256, 2, 1},
    {128, 64, 512, 2, 2},
};

constexpr int kDefaultSharedLimit = 48 * 1024;

constexpr std::size_t variant_shared_bytes(const qgemm_variant& v) {
  return static_cast<std::size_t>(2 * (v.tile + v.tile) * v.bk + 4 * v.tile * v.tile);
}
static_assert(variant_shared_bytes(qgemm_variants[0]) == 32768, "variant 0 tile");
static_assert(variant_shared_bytes(qgemm_variants[1]) == 49152, "variant 1 tile");
static_assert(variant_shared_bytes(qgemm_variants[2]) == 98304, "variant 2 tile");

// The one place where a table row becomes a kernel instance.
template <bool PER_CHANNEL>
constexpr auto pipe_kernel_of(int row) {
  switch (row) {
    case 0: return &qgemm_pipe_kernel<64, 64, 64, 2, 1, 256, PER_CHANNEL>;
    case 1: return &qgemm_pipe_kernel<64, 64, 128, 2, 1, 256, PER_CHANNEL>;
    default: return &qgemm_pipe_kernel<128, 128, 64, 2, 2, 512, PER_CHANNEL>;
  }
}

// In 64 bits: n + tile - 1 overflows int for the widest accepted n.
unsigned blocks_for(int count, int per_block) {
  return static_cast<unsigned>((std::int64_t{count} + per_block - 1) / per_block);
}

dim3 variant_grid(int row, int m, int n) {
  const int tile = qgemm_variants[row].tile;
  return dim3(blocks_for(n, tile), blocks_for(m, tile));
}

template <int Row, bool PER_CHANNEL>
void launch_row(const std::int8_t* a, const std::int8_t* b, const float* scales, float* y, int m, int n,
                int k, float alpha, dim3 grid, cudaStream_t stream) {
  constexpr qgemm_variant v = qgemm_variants[Row];
  launch_kernel<pipe_kernel_of<PER_CHANNEL>(Row)>(grid, dim3(v.threads), variant_shared_bytes(v), stream,
                                                  a, b, scales, y, m, n, k, alpha);
}

// Launches one table row without a launch check; returns the launch status.
cudaError_t launch_qgemm_variant(int row, bool per_channel, const std::int8_t* a, const std::int8_t* b,
                                 const float* scales, float* y, int m, int n, int k, float alpha, dim3 grid,
                                 cudaStream_t stream) {
  switch (row * 2 + (per_channel ? 1 : 0)) {
    case 0: launch_row<0, false>(a, b, scales, y, m, n, k, alpha, grid, stream); break;
    case 1: launch_row<0, true>(a, b, scales, y, m, n, k, alpha, grid, stream); break;
    case 2: launch_row<1, false>(a, b, scales, y, m, n, k, alpha, grid, stream); break;
    case 3: launch_row<1, true>(a, b, scales, y, m, n, k, alpha, grid, stream); break;
    case 4: launch_row<2, false>(a, b, scales, y, m, n, k, alpha, grid, stream); break;
    default: launch_row<2, true>(a, b, scales, y, m, n, k, alpha, grid, stream); break;
  }
  return cudaPeekAtLastError();
}

const void* row_kernel(int row, bool per_channel) {
  return per_channel ? reinterpret_cast<const void*>(pipe_kernel_of<true>(row))
                     : reinterpret_cast<const void*>(pipe_kernel_of<false>(row));
}

int row_shared_bytes(int row) { return static_cast<int>(variant_shared_bytes(qgemm_variants[row])); }
bool row_needs_opt_in(int row) { return row_shared_bytes(row) > kDefaultSharedLimit; }

// Rows above the default 48 KB opt in through the kernel's maximum dynamic shared memory attribute.
cudaError_t allow_row_shared_memory(int row, bool per_channel) {
  return cudaFuncSetAttribute(row_kernel(row, per_channel), cudaFuncAttributeMaxDynamicSharedMemorySize,
                              row_shared_bytes(row));
}

// The opt-in belongs to the device context, and a reset sets it back while the tuner's choice
// stays: before a row that needs it launches, the kernel's attribute is read (host-side only) and
// the opt-in asked for again where it no longer holds, or where the read fails.
cudaError_t keep_row_shared_memory(int row, bool per_channel) {
  if (!row_needs_opt_in(row)) return cudaSuccess;
  cudaFuncAttributes attributes{};
  if (cudaFuncGetAttributes(&attributes, row_kernel(row, per_channel)) == cudaSuccess) {
    if (attributes.maxDynamicSharedSizeBytes >= row_shared_bytes(row)) return cudaSuccess;
  } else {
    cudaGetLastError();
  }
  return allow_row_shared_memory(row, per_channel);
}

using tune_key = std::tuple<int, int, int, bool>;

std::map<tune_key, int>& qgemm_tune_cache() {
  static std::map<tune_key, int> cache;
  return cache;
}

std::mutex& qgemm_tune_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Times the three rows on the caller's stream and buffers once per (m, n, k, per_channel) and keeps
// the fastest; ties keep the lower row. Blocks the host on the first call of a shape.
int tune_qgemm_variant(const std::int8_t* a, const std::int8_t* b, const float* scales, float* y, int m,
                       int n, int k, float alpha, bool per_channel, cudaStream_t stream) {
  std::map<tune_key, int>& cache = qgemm_tune_cache();
  std::lock_guard<std::mutex> lock(qgemm_tune_mutex());
  const tune_key key{m, n, k, per_channel};
  const auto found = cache.find(key);
  if (found != cache.end()) return found->second;

  cudaEvent_t start = nullptr;
  cudaEvent_t stop = nullptr;
  if (cudaEventCreate(&start) != cudaSuccess || cudaEventCreate(&stop) != cudaSuccess) {
    if (start != nullptr) cudaEventDestroy(start);
    cudaGetLastError();
    return 0;
  }
  int best = 0;
  float best_ms = 1e30f;
  for (int row = 0; row < 3; ++row) {
    if (row_needs_opt_in(row) && allow_row_shared_memory(row, per_channel) != cudaSuccess) {
      cudaGetLastError();
      continue;
    }
    const dim3 grid = variant_grid(row, m, n);
    for (int i = 0; i < 3; ++i) launch_qgemm_variant(row, per_channel, a, b, scales, y, m, n, k, alpha, grid, stream);
    cudaEventRecord(start, stream);
    for (int i = 0; i < 8; ++i) launch_qgemm_variant(row, per_channel, a, b, scales, y, m, n, k, alpha, grid, stream);
    cudaEventRecord(stop, stream);
    cudaEventSynchronize(stop);
    if (cudaGetLastError() == cudaSuccess) {
      float ms = 0.0f;
      if (cudaEventElapsedTime(&ms, start, stop) != cudaSuccess) {
        cudaGetLastError();  // a failed read skips this row only, not the next one too
      } else if (ms < best_ms) {
        best_ms = ms;
        best = row;
      }
    }
  }
  cudaEventDestroy(start);
  cudaEventDestroy(stop);
  cudaGetLastError();
  cache.emplace(key, best);
  return best;
}

struct qgemm_labels {
  const char* gemv;
  const char* pipe;
};

// Steps 2 to 8 shared by both scale forms; `scales` is null per tensor.
void launch_product(const std::int8_t* a, const std::int8_t* b, const float* scales, float* y, int m, int n,
                    int k, float alpha, cudaStream_t stream, const qgemm_labels& labels) {
  if (m == 0 || n == 0) return;
  const bool per_channel = scales != nullptr;
  if (k == 0) {
    const std::size_t bytes = static_cast<std::size_t>(m) * static_cast<std::size_t>(n) * sizeof(float);
    const cudaError_t err = cudaMemsetAsync(y, 0, bytes, stream);
    if (err != cudaSuccess) {
      cudaGetLastError();
      throw std::runtime_error(std::string("qgemm zero-fill failed: ") + cudaGetErrorString(err));
    }
    return;
  }
  if (m == 1) {
    const dim3 grid(blocks_for(n, kQgemvColumnsPerBlock));
    if (per_channel) {
      launch_kernel<&qgemv_kernel<true>>(grid, dim3(kQgemvThreads), 0, stream, a, b, scales, y, n, k, alpha);
    } else {
      launch_kernel<&qgemv_kernel<false>>(grid, dim3(kQgemvThreads), 0, stream, a, b, scales, y, n, k, alpha);
    }
    check_launch(labels.gemv);
    return;
  }
  const int row = stream_is_capturing(stream)
                      ? 0
                      : tune_qgemm_variant(a, b, scales, y, m, n, k, alpha, per_channel, stream);
  if (keep_row_shared_memory(row, per_channel) != cudaSuccess) throw_cuda_error(labels.pipe);
  launch_qgemm_variant(row, per_channel, a, b, scales, y, m, n, k, alpha, variant_grid(row, m, n), stream);
  check_launch(labels.pipe);
}

}  // namespace

void launch_qgemm(const std::int8_t* a, const std::int8_t* b, float* y, int m, int n, int k, float sa,
                  float sb, cudaStream_t stream) {
  check_qgemm_dims(m, n, k);
  launch_product(a, b, nullptr, y, m, n, k, sa * sb, stream,
                 {"qgemv kernel launch", "qgemm pipe kernel launch"});
}

void launch_qgemm_perchannel(const std::int8_t* a, const std::int8_t* b, const float* sb, float* y, int m,
                             int n, int k, float sa, cudaStream_t stream) {
  check_qgemm_dims(m, n, k);
  if (sb == nullptr) throw std::invalid_argument("per-channel scale vector is required");
  launch_product(a, b, sb, y, m, n, k, sa, stream,
                 {"qgemv per-channel kernel launch", "qgemm pipe per-channel kernel launch"});
}

}  // namespace quandrel
