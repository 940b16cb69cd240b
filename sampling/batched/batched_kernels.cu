// The batched sampling kernels: each row of a group runs exactly what the single-row sampler
// kernels run for one row (the same mass bodies, window weights and per-strategy rules), reading
// its masses from the group's per-row arrays instead of control words. Rows never share data; a
// row whose `active` entry is 0 costs its blocks one read. Also the decode step's penalty bitmaps.
#include "sampling/batched/batched_kernels.h"
#include "sampling/samplers/eta_rule.cuh"
#include "sampling/samplers/mass_kernels.cuh"
#include "sampling/samplers/minp_rule.cuh"
#include "sampling/samplers/nsigma_rule.cuh"
#include "sampling/samplers/tail_scan.cuh"
#include "sampling/samplers/tfs_rule.cuh"
#include "sampling/samplers/topa_rule.cuh"
#include "sampling/samplers/topk_rule.cuh"
#include "sampling/samplers/topp_rule.cuh"
#include "sampling/samplers/typical_rule.cuh"
#include "sampling/samplers/xtc_rule.cuh"
#include "sampling/selection/batch_row.cuh"
#include "sampling/selection/selection_key.cuh"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {

namespace {

constexpr unsigned int kTailThreads = 32;

__device__ __forceinline__ MassRow batch_mass_row(const float* x, int n, float scale, int bpr,
                                                  const PenCtxB& pen) {
  const long long row = batch_row_index(bpr);
  const long long block = blockIdx.x % static_cast<unsigned int>(bpr);
  return MassRow{x + row * n,
                 n,
                 scale,
                 row_penalty(pen, row),
                 block * kMassThreads + threadIdx.x,
                 static_cast<long long>(bpr) * kMassThreads};
}

__device__ __forceinline__ sel_word* max_code_of(sel_word* ws, long long stride, long long row) {
  return ws + row * stride + ws_word::max_code;
}

__global__ void batch_preset_kernel(std::int64_t* tokens, float* covered, float* totals,
                                    float* sums_wd, double* sums_d, double* sums_d2,
                                    unsigned long long* live, const std::int32_t* active,
                                    int rows) {
  for (int r = threadIdx.x; r < rows; r += blockDim.x) {
    if (active[r] == 0) continue;
    tokens[r] = -1;
    covered[r] = 0.0f;
    totals[r] = 0.0f;
    sums_wd[r] = 0.0f;
    sums_d[r] = 0.0;
    sums_d2[r] = 0.0;
    live[r] = 0;
  }
}

__global__ void __launch_bounds__(kMassThreads)
    expmax_b_kernel(const float* x, sel_word* ws, long long stride, int n, float scale, int bpr,
                    const std::int32_t* active, PenCtxB pen) {
  __shared__ unsigned int warp_best[kMassWarps];
  const long long row = batch_row_index(bpr);
  if (active[row] == 0) return;
  expmax_body(batch_mass_row(x, n, scale, bpr, pen), max_code_of(ws, stride, row), warp_best);
}

__global__ void __launch_bounds__(kMassThreads)
    exptotal_b_kernel(const float* x, sel_word* ws, long long stride, int n, float scale,
                      float* totals, int bpr, const std::int32_t* active, PenCtxB pen) {
  __shared__ float warp_sum_slots[kMassWarps];
  const long long row = batch_row_index(bpr);
  if (active[row] == 0) return;
  exptotal_body(batch_mass_row(x, n, scale, bpr, pen), max_code_of(ws, stride, row), totals + row,
                warp_sum_slots);
}

__global__ void __launch_bounds__(kMassThreads)
    mass_stats_b_kernel(const float* x, sel_word* ws, long long stride, int n, float scale,
                        float* totals, float* sums_wd, double* sums_d, double* sums_d2,
                        unsigned long long* live, int bpr, const std::int32_t* active) {
  __shared__ MassStatsShared sh;
  const long long row = batch_row_index(bpr);
  if (active[row] == 0) return;
  const PenCtxB none{nullptr, 1.0f, 0, 0};
  const MassStatsWords<unsigned long long> out{totals + row, sums_wd + row, sums_d + row,
                                                sums_d2 + row, live + row};
  mass_stats_body(batch_mass_row(x, n, scale, bpr, none), max_code_of(ws, stride, row), out, sh);
}

__global__ void __launch_bounds__(kMassThreads)
    exp_window_b_kernel(const sel_word* keys, sel_word* weights, long long stride, int count,
                        int bpr, const std::int32_t* active) {
  const long long row = batch_row_index(bpr);
  if (active[row] == 0) return;
  const sel_word* row_keys = keys + row * stride;
  float* row_weights = reinterpret_cast<float*>(weights + row * stride);
  const float top = key_value(row_keys[0]);
  const long long block = blockIdx.x % static_cast<unsigned int>(bpr);
  const long long step = static_cast<long long>(bpr) * kMassThreads;
  for (long long j = block * kMassThreads + threadIdx.x; j < count; j += step) {
    row_weights[j] = fast_weight(key_value(row_keys[j]) - top);
  }
}

// One row's sorted window keys and weights in its slice; the tail of block `row`, thread 0.
struct TailRow {
  long long row;
  const sel_word* keys;
  const float* weights;
};

__device__ __forceinline__ bool tail_row(const sel_word* ws, long long stride, int sorted_off,
                                         int weights_off, const std::int32_t* active,
                                         TailRow* out) {
  const long long row = blockIdx.x;
  if (threadIdx.x != 0 || active[row] == 0) return false;
  const sel_word* slice = ws + row * stride;
  *out = TailRow{row, slice + sorted_off, reinterpret_cast<const float*>(slice + weights_off)};
  return true;
}

// The token as the row's own vocabulary index, zero-extended; or "not covered" with the mass.
__device__ __forceinline__ void publish_row(const TailRow& t, const PrefixDraw& draw,
                                            std::int64_t* tokens, float* covered) {
  if (!draw.covered) {
    covered[t.row] = draw.mass;
    return;
  }
  tokens[t.row] = static_cast<unsigned int>(key_index(t.keys[draw.position]));
}

__global__ void sample_serial_b_kernel(const sel_word* ws, long long stride, int sorted_off,
                                       int weights_off, int w, int n, float p,
                                       const unsigned long long* seeds, std::int64_t* tokens,
                                       float* covered, const float* totals,
                                       const std::int32_t* active) {
  TailRow t;
  if (!tail_row(ws, stride, sorted_off, weights_off, active, &t)) return;
  QD_DYNAMIC_SHARED(float, cps);
  publish_row(t, nucleus_window_draw(t.weights, w, n, totals[t.row], p, seeds[t.row], cps), tokens,
              covered);
}

__global__ void sample_minp_serial_b_kernel(const sel_word* ws, long long stride, int sorted_off,
                                            int weights_off, int w, int n, float min_p,
                                            const unsigned long long* seeds, std::int64_t* tokens,
                                            float* covered, const std::int32_t* active) {
  TailRow t;
  if (!tail_row(ws, stride, sorted_off, weights_off, active, &t)) return;
  QD_DYNAMIC_SHARED(float, cps);
  publish_row(t, minp_window_draw(t.weights, w, n, min_p, seeds[t.row], cps), tokens, covered);
}

__global__ void sample_topa_serial_b_kernel(const sel_word* ws, long long stride, int sorted_off,
                                            int weights_off, int w, int n, float top_a,
                                            const unsigned long long* seeds, std::int64_t* tokens,
                                            float* covered, const float* totals,
                                            const std::int32_t* active) {
  TailRow t;
  if (!tail_row(ws, stride, sorted_off, weights_off, active, &t)) return;
  QD_DYNAMIC_SHARED(float, cps);
  publish_row(t, topa_window_draw(t.weights, w, n, totals[t.row], top_a, seeds[t.row], cps), tokens,
              covered);
}

__global__ void sample_nsigma_serial_b_kernel(const sel_word* ws, long long stride, int sorted_off,
                                              int weights_off, int w, int n, float nsigma,
                                              const unsigned long long* seeds, std::int64_t* tokens,
                                              float* covered, const double* sums_d,
                                              const double* sums_d2, const unsigned long long* live,
                                              const std::int32_t* active) {
  TailRow t;
  if (!tail_row(ws, stride, sorted_off, weights_off, active, &t)) return;
  QD_DYNAMIC_SHARED(float, cps);
  const long long r = t.row;
  publish_row(
      t, nsigma_window_draw(t.weights, w, n, sums_d[r], sums_d2[r], live[r], nsigma, seeds[r], cps),
      tokens, covered);
}

__global__ void sample_eta_serial_b_kernel(const sel_word* ws, long long stride, int sorted_off,
                                           int weights_off, int w, int n, float eta,
                                           const unsigned long long* seeds, std::int64_t* tokens,
                                           float* covered, const float* totals,
                                           const float* sums_wd, const std::int32_t* active) {
  TailRow t;
  if (!tail_row(ws, stride, sorted_off, weights_off, active, &t)) return;
  QD_DYNAMIC_SHARED(float, cps);
  const long long r = t.row;
  publish_row(t, eta_window_draw(t.weights, w, n, totals[r], sums_wd[r], eta, seeds[r], cps),
              tokens, covered);
}

__global__ void sample_typical_serial_b_kernel(const sel_word* ws, long long stride, int sorted_off,
                                               int weights_off, int w, int n, float typical,
                                               const unsigned long long* seeds,
                                               std::int64_t* tokens, float* covered,
                                               const float* totals, const float* sums_wd,
                                               const std::int32_t* active) {
  TailRow t;
  if (!tail_row(ws, stride, sorted_off, weights_off, active, &t)) return;
  const long long r = t.row;
  publish_row(t, typical_window_draw(t.weights, w, n, totals[r], sums_wd[r], typical, seeds[r]),
              tokens, covered);
}

__global__ void sample_tfs_serial_b_kernel(const sel_word* ws, long long stride, int sorted_off,
                                           int weights_off, int w, int n, float z,
                                           const unsigned long long* seeds, std::int64_t* tokens,
                                           float* covered, const std::int32_t* active) {
  TailRow t;
  if (!tail_row(ws, stride, sorted_off, weights_off, active, &t)) return;
  publish_row(t, tfs_window_draw(t.weights, w, n, z, seeds[t.row]), tokens, covered);
}

// XTC's window is the whole row, so it always draws.
__global__ void sample_xtc_serial_b_kernel(const sel_word* ws, long long stride, int sorted_off,
                                           int weights_off, int w, int top_n, float probability,
                                           const unsigned long long* seeds, std::int64_t* tokens,
                                           const std::int32_t* active) {
  TailRow t;
  if (!tail_row(ws, stride, sorted_off, weights_off, active, &t)) return;
  publish_row(t, xtc_window_draw(t.weights, w, top_n, probability, seeds[t.row]), tokens, nullptr);
}

__global__ void sample_topk_serial_b_kernel(const sel_word* ws, long long stride, int sorted_off,
                                            int weights_off, int k, const unsigned long long* seeds,
                                            std::int64_t* tokens, const std::int32_t* active) {
  TailRow t;
  if (!tail_row(ws, stride, sorted_off, weights_off, active, &t)) return;
  QD_DYNAMIC_SHARED(float, cps);
  publish_row(t, topk_window_draw(t.weights, k, seeds[t.row], cps), tokens, nullptr);
}

__global__ void penalty_bitmap_kernel(const std::int64_t* ids, int m, int n, sel_word* bitmap) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= m) return;
  const std::int64_t id = ids[i];
  if (id < 0 || id >= n) return;
  atomicOr(&bitmap[id >> 6], 1ull << (id & 63));
}

__global__ void penalty_bitmap_b_kernel(const std::int64_t* ids, const std::int32_t* offs, int rows,
                                        int words_per_row, sel_word* bitmaps) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= offs[rows]) return;
  int lo = 0;
  int hi = rows - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (offs[mid] <= i)
      lo = mid;
    else
      hi = mid - 1;
  }
  const std::int64_t id = ids[i];
  if (id < 0 || (id >> 6) >= words_per_row) return;
  atomicOr(&bitmaps[static_cast<long long>(lo) * words_per_row + (id >> 6)], 1ull << (id & 63));
}

const unsigned long long* seed_words(const GroupArrays& a) {
  return reinterpret_cast<const unsigned long long*>(a.seeds);
}

dim3 row_grid(const GroupRows& g, int bpr) {
  return dim3(static_cast<unsigned int>(static_cast<long long>(g.rows) * bpr));
}

}  // namespace

void enqueue_batch_preset(const GroupArrays& a, int rows, cudaStream_t stream) {
  launch_kernel<&batch_preset_kernel>(dim3(1), dim3(256), 0, stream, a.tokens, a.covered, a.totals,
                                      a.sums_wd, a.sums_d, a.sums_d2, a.live, a.active, rows);
}

void enqueue_expmax_b(const GroupRows& g, float scale, const GroupArrays& a, PenCtxB pen,
                      cudaStream_t stream) {
  launch_kernel<&expmax_b_kernel>(row_grid(g, g.bpr), dim3(kMassThreads), 0, stream, g.x, g.ws,
                                  g.stride, g.n, scale, g.bpr, a.active, pen);
}

void enqueue_exptotal_b(const GroupRows& g, float scale, const GroupArrays& a, PenCtxB pen,
                        cudaStream_t stream) {
  launch_kernel<&exptotal_b_kernel>(row_grid(g, g.bpr), dim3(kMassThreads), 0, stream, g.x, g.ws,
                                    g.stride, g.n, scale, a.totals, g.bpr, a.active, pen);
}

void enqueue_mass_stats_b(const GroupRows& g, float scale, const GroupArrays& a,
                          cudaStream_t stream) {
  launch_kernel<&mass_stats_b_kernel>(row_grid(g, g.bpr), dim3(kMassThreads), 0, stream, g.x, g.ws,
                                      g.stride, g.n, scale, a.totals, a.sums_wd, a.sums_d,
                                      a.sums_d2, a.live, g.bpr, a.active);
}

void enqueue_exp_window_b(const GroupRows& g, int sorted_off, int weights_off, int count,
                          const GroupArrays& a, cudaStream_t stream) {
  const long long blocks = (static_cast<long long>(count) + 1023) / 1024;
  const int bpr = blocks < 1 ? 1 : (blocks > 1024 ? 1024 : static_cast<int>(blocks));
  launch_kernel<&exp_window_b_kernel>(row_grid(g, bpr), dim3(kMassThreads), 0, stream,
                                      g.ws + sorted_off, g.ws + weights_off, g.stride, count, bpr,
                                      a.active);
}

void enqueue_batch_tail(batch_mode mode, const GroupRows& g, int sorted_off, int weights_off, int w,
                        float param, int top_n, const GroupArrays& a, cudaStream_t stream) {
  const dim3 grid(static_cast<unsigned int>(g.rows));
  const dim3 block(kTailThreads);
  const std::size_t shmem = checkpoint_bytes(w);
  const unsigned long long* seeds = seed_words(a);
  switch (mode) {
    case batch_mode::topp:
      launch_kernel<&sample_serial_b_kernel>(grid, block, shmem, stream, g.ws, g.stride, sorted_off,
                                             weights_off, w, g.n, param, seeds, a.tokens, a.covered,
                                             a.totals, a.active);
      return;
    case batch_mode::minp:
      launch_kernel<&sample_minp_serial_b_kernel>(grid, block, shmem, stream, g.ws, g.stride,
                                                  sorted_off, weights_off, w, g.n, param, seeds,
                                                  a.tokens, a.covered, a.active);
      return;
    case batch_mode::eta:
      launch_kernel<&sample_eta_serial_b_kernel>(
          grid, block, shmem, stream, g.ws, g.stride, sorted_off, weights_off, w, g.n, param, seeds,
          a.tokens, a.covered, a.totals, a.sums_wd, a.active);
      return;
    case batch_mode::typical:
      launch_kernel<&sample_typical_serial_b_kernel>(
          grid, block, shmem, stream, g.ws, g.stride, sorted_off, weights_off, w, g.n, param, seeds,
          a.tokens, a.covered, a.totals, a.sums_wd, a.active);
      return;
    case batch_mode::topa:
      launch_kernel<&sample_topa_serial_b_kernel>(grid, block, shmem, stream, g.ws, g.stride,
                                                  sorted_off, weights_off, w, g.n, param, seeds,
                                                  a.tokens, a.covered, a.totals, a.active);
      return;
    case batch_mode::nsigma:
      launch_kernel<&sample_nsigma_serial_b_kernel>(
          grid, block, shmem, stream, g.ws, g.stride, sorted_off, weights_off, w, g.n, param, seeds,
          a.tokens, a.covered, a.sums_d, a.sums_d2, a.live, a.active);
      return;
    case batch_mode::tfs:
      launch_kernel<&sample_tfs_serial_b_kernel>(grid, block, shmem, stream, g.ws, g.stride,
                                                 sorted_off, weights_off, w, g.n, param, seeds,
                                                 a.tokens, a.covered, a.active);
      return;
    case batch_mode::xtc:
      launch_kernel<&sample_xtc_serial_b_kernel>(grid, block, shmem, stream, g.ws, g.stride,
                                                 sorted_off, weights_off, w, top_n, param, seeds,
                                                 a.tokens, a.active);
      return;
  }
}

void enqueue_topk_tail_b(const GroupRows& g, int sorted_off, int weights_off, int k,
                         const GroupArrays& a, cudaStream_t stream) {
  launch_kernel<&sample_topk_serial_b_kernel>(
      dim3(static_cast<unsigned int>(g.rows)), dim3(kTailThreads), checkpoint_bytes(k), stream,
      g.ws, g.stride, sorted_off, weights_off, k, seed_words(a), a.tokens, a.active);
}

void enqueue_penalty_bitmap(const std::int64_t* ids, int m, int n, sel_word* bitmap,
                            cudaStream_t stream) {
  const unsigned int grid = static_cast<unsigned int>((static_cast<long long>(m) + 255) / 256);
  launch_kernel<&penalty_bitmap_kernel>(dim3(grid), dim3(256), 0, stream, ids, m, n, bitmap);
}

void enqueue_penalty_bitmap_b(const std::int64_t* ids, const std::int32_t* offs, int rows,
                              int words_per_row, int total, sel_word* bitmaps,
                              cudaStream_t stream) {
  const unsigned int grid = static_cast<unsigned int>((static_cast<long long>(total) + 255) / 256);
  launch_kernel<&penalty_bitmap_b_kernel>(dim3(grid), dim3(256), 0, stream, ids, offs, rows,
                                          words_per_row, bitmaps);
}

}  // namespace quandrel
