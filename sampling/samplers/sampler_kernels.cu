// The single-row sampler kernels: window weights, row masses and the one-thread tails. A tail
// runs on one block of 32 threads of which thread 0 does all the work: the kept set is a
// sequential float32 walk, and the dynamic checkpoint array bounds the draw's second pass.
#include "sampling/samplers/sampler_kernels.h"

#include "sampling/samplers/eta_rule.cuh"
#include "sampling/samplers/mass_kernels.cuh"
#include "sampling/samplers/minp_rule.cuh"
#include "sampling/samplers/mirostat_rule.cuh"
#include "sampling/samplers/nsigma_rule.cuh"
#include "sampling/samplers/tail_scan.cuh"
#include "sampling/samplers/tfs_rule.cuh"
#include "sampling/samplers/topa_rule.cuh"
#include "sampling/samplers/topk_rule.cuh"
#include "sampling/samplers/topp_rule.cuh"
#include "sampling/samplers/typical_rule.cuh"
#include "sampling/samplers/xtc_rule.cuh"
#include "sampling/selection/selection_key.cuh"
#include "sampling/selection/selection_kernels.h"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {

namespace {

__device__ __forceinline__ MassRow single_mass_row(const float* x, int n, float scale,
                                                   const PenCtx& pen) {
  return MassRow{x,
                 n,
                 scale,
                 row_penalty(pen),
                 static_cast<long long>(blockIdx.x) * kMassThreads + threadIdx.x,
                 static_cast<long long>(gridDim.x) * kMassThreads};
}

__device__ __forceinline__ float control_float(const sel_word* ws, int word) {
  return reinterpret_cast<const float*>(ws + word)[0];
}

__device__ __forceinline__ double control_double(const sel_word* ws, int word) {
  return reinterpret_cast<const double*>(ws + word)[0];
}

__device__ __forceinline__ void store_covered(sel_word* ws, float value) {
  reinterpret_cast<float*>(ws + ws_word::covered)[0] = value;
}

// A prefix tail's result: the drawn entry's vocabulary index, or the window's mass as "not
// covered".
__device__ __forceinline__ void publish(const sel_word* keys, sel_word* ws, std::int32_t* token,
                                        const PrefixDraw& draw) {
  if (!draw.covered) {
    store_covered(ws, draw.mass);
    return;
  }
  *token = key_index(keys[draw.position]);
}

__device__ __forceinline__ bool tail_thread() { return blockIdx.x == 0 && threadIdx.x == 0; }

__global__ void __launch_bounds__(kMassThreads)
    exp_window_kernel(const sel_word* keys, float* weights, int count) {
  const float top = key_value(keys[0]);
  const long long step = static_cast<long long>(gridDim.x) * blockDim.x;
  for (long long j = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; j < count;
       j += step) {
    weights[j] = fast_weight(key_value(keys[j]) - top);
  }
}

__global__ void __launch_bounds__(kMassThreads)
    expmax_kernel(const float* x, sel_word* ws, int n, float scale, PenCtx pen) {
  __shared__ unsigned int warp_best[kMassWarps];
  expmax_body(single_mass_row(x, n, scale, pen), ws + ws_word::max_code, warp_best);
}

__global__ void __launch_bounds__(kMassThreads)
    exptotal_kernel(const float* x, sel_word* ws, int n, float scale, PenCtx pen) {
  __shared__ float warp_sum_slots[kMassWarps];
  exptotal_body(single_mass_row(x, n, scale, pen), ws + ws_word::max_code,
                reinterpret_cast<float*>(ws + ws_word::total), warp_sum_slots);
}

__global__ void __launch_bounds__(kMassThreads)
    mass_stats_kernel(const float* x, sel_word* ws, int n, float scale, PenCtx pen) {
  __shared__ MassStatsShared sh;
  const MassStatsWords<unsigned int> out{reinterpret_cast<float*>(ws + ws_word::total),
                           reinterpret_cast<float*>(ws + ws_word::sum_wd),
                           reinterpret_cast<double*>(ws + ws_word::sum_d),
                           reinterpret_cast<double*>(ws + ws_word::sum_d2),
                           live_count_of(ws)};
  mass_stats_body(single_mass_row(x, n, scale, pen), ws + ws_word::max_code, out, sh);
}

__global__ void sample_serial_kernel(const sel_word* keys, const float* weights, sel_word* ws,
                                     int w, int n, float p, unsigned long long seed,
                                     std::int32_t* token, std::int32_t* kept) {
  if (!tail_thread()) return;
  QD_DYNAMIC_SHARED(float, cps);
  const PrefixDraw draw =
      nucleus_window_draw(weights, w, n, control_float(ws, ws_word::total), p, seed, cps);
  publish(keys, ws, token, draw);
  if (draw.covered && kept != nullptr) *kept = draw.kept;
}

}  // namespace

__global__ void sample_topk_serial_kernel(const sel_word* keys, const float* weights,
                                          std::int32_t* token, int k, unsigned long long seed) {
  if (!tail_thread()) return;
  QD_DYNAMIC_SHARED(float, cps);
  *token = key_index(keys[topk_window_draw(weights, k, seed, cps).position]);
}

__global__ void sample_minp_serial_kernel(const sel_word* keys, const float* weights, sel_word* ws,
                                          std::int32_t* token, int w, int n, float min_p,
                                          unsigned long long seed) {
  if (!tail_thread()) return;
  QD_DYNAMIC_SHARED(float, cps);
  publish(keys, ws, token, minp_window_draw(weights, w, n, min_p, seed, cps));
}

__global__ void sample_topa_serial_kernel(const sel_word* keys, const float* weights, sel_word* ws,
                                          std::int32_t* token, int w, int n, float top_a,
                                          unsigned long long seed) {
  if (!tail_thread()) return;
  QD_DYNAMIC_SHARED(float, cps);
  publish(keys, ws, token,
          topa_window_draw(weights, w, n, control_float(ws, ws_word::total), top_a, seed, cps));
}

__global__ void sample_mirostat_serial_kernel(const sel_word* keys, const float* weights,
                                              sel_word* ws, std::int32_t* token, int w, int n,
                                              float mu, float tau, float eta,
                                              unsigned long long seed) {
  if (!tail_thread()) return;
  QD_DYNAMIC_SHARED(float, cps);
  const float total = control_float(ws, ws_word::total);
  const PrefixDraw draw = mirostat_window_draw(weights, w, n, total, mu, seed, cps);
  if (draw.covered) {
    store_covered(ws, mirostat_updated_mu(mu, tau, eta, total, weights[draw.position]));
    *token = key_index(keys[draw.position]);
  } else {
    store_covered(ws, draw.mass);
  }
}

__global__ void sample_nsigma_serial_kernel(const sel_word* keys, const float* weights,
                                            sel_word* ws, std::int32_t* token, int w, int n,
                                            float nsigma, unsigned long long seed) {
  if (!tail_thread()) return;
  QD_DYNAMIC_SHARED(float, cps);
  publish(keys, ws, token,
          nsigma_window_draw(weights, w, n, control_double(ws, ws_word::sum_d),
                             control_double(ws, ws_word::sum_d2), *live_count_of(ws), nsigma,
                             seed, cps));
}

__global__ void sample_eta_serial_kernel(const sel_word* keys, const float* weights, sel_word* ws,
                                         std::int32_t* token, int w, int n, float eta,
                                         unsigned long long seed) {
  if (!tail_thread()) return;
  QD_DYNAMIC_SHARED(float, cps);
  publish(keys, ws, token,
          eta_window_draw(weights, w, n, control_float(ws, ws_word::total),
                          control_float(ws, ws_word::sum_wd), eta, seed, cps));
}

__global__ void sample_typical_serial_kernel(const sel_word* keys, const float* weights,
                                             sel_word* ws, std::int32_t* token, int w, int n,
                                             float typical, unsigned long long seed) {
  if (!tail_thread()) return;
  publish(keys, ws, token,
          typical_window_draw(weights, w, n, control_float(ws, ws_word::total),
                              control_float(ws, ws_word::sum_wd), typical, seed));
}

__global__ void sample_tfs_serial_kernel(const sel_word* keys, const float* weights, sel_word* ws,
                                         std::int32_t* token, int w, int n, float z,
                                         unsigned long long seed) {
  if (!tail_thread()) return;
  publish(keys, ws, token, tfs_window_draw(weights, w, n, z, seed));
}

__global__ void sample_xtc_serial_kernel(const sel_word* keys, const float* weights, sel_word* ws,
                                         std::int32_t* token, int w, int n, int top_n,
                                         float probability, unsigned long long seed) {
  (void)ws;
  (void)n;
  if (!tail_thread()) return;
  *token = key_index(keys[xtc_window_draw(weights, w, top_n, probability, seed).position]);
}

void enqueue_exp_window(const sel_word* keys, float* weights, int count, cudaStream_t stream) {
  launch_kernel<&exp_window_kernel>(dim3(selection_blocks(count)), dim3(kMassThreads), 0, stream,
                                    keys, weights, count);
}

void enqueue_expmax(const float* x, sel_word* ws, int n, float scale, PenCtx pen,
                    cudaStream_t stream) {
  launch_kernel<&expmax_kernel>(dim3(selection_blocks(n)), dim3(kMassThreads), 0, stream, x, ws, n,
                                scale, pen);
}

void enqueue_exptotal(const float* x, sel_word* ws, int n, float scale, PenCtx pen,
                      cudaStream_t stream) {
  launch_kernel<&exptotal_kernel>(dim3(selection_blocks(n)), dim3(kMassThreads), 0, stream, x, ws,
                                  n, scale, pen);
}

void enqueue_mass_stats(const float* x, sel_word* ws, int n, float scale, PenCtx pen,
                        cudaStream_t stream) {
  launch_kernel<&mass_stats_kernel>(dim3(selection_blocks(n)), dim3(kMassThreads), 0, stream, x, ws,
                                    n, scale, pen);
}

namespace {
// One block of 32 threads; thread 0 runs the tail.
constexpr unsigned int kTailThreads = 32;
}  // namespace

void enqueue_topk_tail(const sel_word* keys, const float* weights, std::int32_t* token, int k,
                       std::uint64_t seed, cudaStream_t stream) {
  launch_kernel<&sample_topk_serial_kernel>(dim3(1), dim3(kTailThreads), checkpoint_bytes(k),
                                            stream, keys, weights, token, k, seed);
}

void enqueue_topp_tail(const sel_word* keys, const float* weights, sel_word* ws, int w, int n,
                       float p, std::uint64_t seed, std::int32_t* token, std::int32_t* kept,
                       cudaStream_t stream) {
  launch_kernel<&sample_serial_kernel>(dim3(1), dim3(kTailThreads), checkpoint_bytes(w), stream,
                                       keys, weights, ws, w, n, p, seed, token, kept);
}

void enqueue_minp_tail(const sel_word* keys, const float* weights, sel_word* ws,
                       std::int32_t* token, int w, int n, float min_p, std::uint64_t seed,
                       cudaStream_t stream) {
  launch_kernel<&sample_minp_serial_kernel>(dim3(1), dim3(kTailThreads), checkpoint_bytes(w),
                                            stream, keys, weights, ws, token, w, n, min_p, seed);
}

void enqueue_topa_tail(const sel_word* keys, const float* weights, sel_word* ws,
                       std::int32_t* token, int w, int n, float top_a, std::uint64_t seed,
                       cudaStream_t stream) {
  launch_kernel<&sample_topa_serial_kernel>(dim3(1), dim3(kTailThreads), checkpoint_bytes(w),
                                            stream, keys, weights, ws, token, w, n, top_a, seed);
}

void enqueue_mirostat_tail(const sel_word* keys, const float* weights, sel_word* ws,
                           std::int32_t* token, int w, int n, float mu, float tau, float eta,
                           std::uint64_t seed, cudaStream_t stream) {
  launch_kernel<&sample_mirostat_serial_kernel>(dim3(1), dim3(kTailThreads), checkpoint_bytes(w),
                                                stream, keys, weights, ws, token, w, n, mu, tau,
                                                eta, seed);
}

void enqueue_nsigma_tail(const sel_word* keys, const float* weights, sel_word* ws,
                         std::int32_t* token, int w, int n, float nsigma, std::uint64_t seed,
                         cudaStream_t stream) {
  launch_kernel<&sample_nsigma_serial_kernel>(dim3(1), dim3(kTailThreads), checkpoint_bytes(w),
                                              stream, keys, weights, ws, token, w, n, nsigma,
                                              seed);
}

void enqueue_eta_tail(const sel_word* keys, const float* weights, sel_word* ws,
                      std::int32_t* token, int w, int n, float eta, std::uint64_t seed,
                      cudaStream_t stream) {
  launch_kernel<&sample_eta_serial_kernel>(dim3(1), dim3(kTailThreads), checkpoint_bytes(w),
                                           stream, keys, weights, ws, token, w, n, eta, seed);
}

void enqueue_typical_tail(const sel_word* keys, const float* weights, sel_word* ws,
                          std::int32_t* token, int w, int n, float typical, std::uint64_t seed,
                          cudaStream_t stream) {
  launch_kernel<&sample_typical_serial_kernel>(dim3(1), dim3(kTailThreads), 0, stream, keys,
                                               weights, ws, token, w, n, typical, seed);
}

void enqueue_tfs_tail(const sel_word* keys, const float* weights, sel_word* ws,
                      std::int32_t* token, int w, int n, float z, std::uint64_t seed,
                      cudaStream_t stream) {
  launch_kernel<&sample_tfs_serial_kernel>(dim3(1), dim3(kTailThreads), 0, stream, keys, weights,
                                           ws, token, w, n, z, seed);
}

void enqueue_xtc_tail(const sel_word* keys, const float* weights, sel_word* ws,
                      std::int32_t* token, int w, int n, int top_n, float probability,
                      std::uint64_t seed, cudaStream_t stream) {
  launch_kernel<&sample_xtc_serial_kernel>(dim3(1), dim3(kTailThreads), 0, stream, keys, weights,
                                           ws, token, w, n, top_n, probability, seed);
}

}  // namespace quandrel
