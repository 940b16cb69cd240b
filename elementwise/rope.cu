// Rotary embedding kernels. No frequency table and no tuning: every thread derives its own frequency,
// angle, sine and cosine, with the precise log2f and a sincosf that reduces large arguments fully, so
// that long positions keep single-precision accuracy.
#include "elementwise/rope.h"
#include "frame/errors.h"
#include "frame/grid.h"
#include "frame/vector_io.h"

namespace quandrel {
namespace {

constexpr int kRopeThreads = 256;

// Rotates pair (x0, x1) by the angle of pair p in row s.
__device__ __forceinline__ void rotate_pair(float& x0, float& x1, int s, int p, int dim, float theta,
                                            int pos_offset) {
  const float e = (-2.0f * static_cast<float>(p)) / static_cast<float>(dim);
  const float inv_freq = exp2f(e * log2f(theta));
  // In 64 bits: s + pos_offset passes 2^31 - 1 for the last rows of a large offset.
  const float angle = inv_freq * static_cast<float>(static_cast<long long>(s) + pos_offset);
  float sn, cs;
  sincosf(angle, &sn, &cs);
  const float y0 = x0 * cs - x1 * sn;
  const float y1 = fmaf(x0, sn, x1 * cs);
  x0 = y0;
  x1 = y1;
}

// Index of the thread's pair, or false when it has none.
__device__ __forceinline__ bool pair_of_thread(int seq, int half, int& s, int& p) {
  const long long g = static_cast<long long>(blockIdx.x) * kRopeThreads +
                      static_cast<long long>(threadIdx.x);
  if (g >= static_cast<long long>(half) * static_cast<long long>(seq)) return false;
  const long long row = g / half;
  s = static_cast<int>(row);
  p = static_cast<int>(g - row * half);
  return true;
}

template <class T>
__device__ __forceinline__ void rotate_at(const T* in, T* out, long long i0, long long i1, int s,
                                          int p, int dim, float theta, int pos_offset) {
  float x0 = to_float(in[i0]);
  float x1 = to_float(in[i1]);
  rotate_pair(x0, x1, s, p, dim, theta, pos_offset);
  out[i0] = from_float<T>(x0);
  out[i1] = from_float<T>(x1);
}

template <class T>
__global__ void __launch_bounds__(kRopeThreads)
    rope_kernel(const T* in, T* out, int seq, int dim, float theta, int pos_offset) {
  const int half = dim / 2;
  int s, p;
  if (!pair_of_thread(seq, half, s, p)) return;
  const long long base = static_cast<long long>(s) * dim + 2LL * p;
  rotate_at(in, out, base, base + 1, s, p, dim, theta, pos_offset);
}

template <class T>
__global__ void __launch_bounds__(kRopeThreads)
    rope_neox_kernel(const T* in, T* out, int seq, int dim, float theta, int pos_offset) {
  const int half = dim / 2;
  int s, p;
  if (!pair_of_thread(seq, half, s, p)) return;
  const long long base = static_cast<long long>(s) * dim + p;
  rotate_at(in, out, base, base + half, s, p, dim, theta, pos_offset);
}

template <auto Kernel, class T>
void launch_rotary(const T* in, T* out, int seq, int dim, float theta, int pos_offset,
                   cudaStream_t stream, const char* label) {
  if (seq <= 0 || dim <= 0) return;
  const long long pairs = static_cast<long long>(seq) * (dim / 2);
  const dim3 grid(grid_blocks(pairs, kRopeThreads, "pairs"));
  launch_kernel<Kernel>(grid, kRopeThreads, 0, stream, in, out, seq, dim, theta, pos_offset);
  check_launch(label);
}

}  // namespace

void launch_rope(const float* in, float* out, int seq, int dim, float theta, int pos_offset,
                 cudaStream_t stream) {
  launch_rotary<&rope_kernel<float>>(in, out, seq, dim, theta, pos_offset, stream,
                                     "rope kernel launch");
}

void launch_rope_neox(const float* in, float* out, int seq, int dim, float theta, int pos_offset,
                      cudaStream_t stream) {
  launch_rotary<&rope_neox_kernel<float>>(in, out, seq, dim, theta, pos_offset, stream,
                                          "rope_neox kernel launch");
}

void launch_rope_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int seq, int dim, float theta,
                      int pos_offset, cudaStream_t stream) {
  launch_rotary<&rope_kernel<__nv_bfloat16>>(in, out, seq, dim, theta, pos_offset, stream,
                                             "rope bf16 kernel launch");
}

void launch_rope_neox_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int seq, int dim,
                           float theta, int pos_offset, cudaStream_t stream) {
  launch_rotary<&rope_neox_kernel<__nv_bfloat16>>(in, out, seq, dim, theta, pos_offset, stream,
                                                  "rope_neox bf16 kernel launch");
}

}  // namespace quandrel
