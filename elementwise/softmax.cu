// Row softmax kernels. The exponential is the hardware base-2 one, 2^(d * log2 e); the division by
// the row sum is one correctly rounded reciprocal and a multiplication per element.
//
// Register kernel: each thread keeps up to 32 values of its row in registers, so the row is read once
// and the maximum and the sum are two block reductions over separate shared arrays (the sum stage
// never overwrites maxima that other threads may still be reading).
//
// Online kernel: rows longer than 32 slots x 256 threads are streamed twice; each thread carries a
// running (max, sum) pair that is rescaled whenever the max grows, and the pairs are merged across
// the block. Both passes load a group of a thread's columns into registers before using the first,
// so that several loads are in flight while the folds stay in column order, bit for bit. A NaN met
// anywhere in the row must reach the sum, so that the whole row becomes NaN exactly as in the
// register kernel and the CPU reference.
#include <cmath>

#include "elementwise/row_blocks.h"
#include "elementwise/softmax.h"
#include "frame/errors.h"
#include "frame/reduce.h"
#include "frame/vector_io.h"

namespace quandrel {
namespace {

constexpr int kSlots = 32;
constexpr float kLog2e = 1.4426950216f;  // float32 nearest log2(e), 0x3FB8AA3B

__device__ __forceinline__ float fast_exp(float d) {
  const float y = d * kLog2e;  // rounded to float32 before the exponential
  return ptx::ex2_approx(y);
}

// Two-level block maximum through `sh` (BLOCK/32 floats), returned to every thread; same barrier
// contract as block_sum. fmaxf keeps the non-NaN operand, so a NaN never becomes the maximum.
template <int BLOCK>
__device__ __forceinline__ float block_max(float v, float (&sh)[BLOCK / 32]) {
  constexpr int warps = BLOCK / 32;
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int warp = static_cast<int>(threadIdx.x) >> 5;
  for (int d = 16; d > 0; d >>= 1) v = fmaxf(v, __shfl_down_sync(0xffffffffu, v, d));
  if (lane == 0) sh[warp] = v;
  __syncthreads();
  if (warp == 0) {
    float m = lane < warps ? sh[lane] : -INFINITY;
    for (int d = 16; d > 0; d >>= 1) m = fmaxf(m, __shfl_down_sync(0xffffffffu, m, d));
    if (lane == 0) sh[0] = m;
  }
  __syncthreads();
  return sh[0];
}

// Running softmax state of one thread (or lane, or warp): sum of exp(v - m) over the values seen.
struct online_pair {
  float m;
  float s;
};

__device__ __forceinline__ online_pair merge_pairs(online_pair a, online_pair b) {
  const float m = fmaxf(a.m, b.m);
  const float fa = (a.m == -INFINITY && m == -INFINITY) ? 1.0f : fast_exp(a.m - m);
  const float fb = (b.m == -INFINITY && m == -INFINITY) ? 1.0f : fast_exp(b.m - m);
  return {m, fmaf(a.s, fa, fb * b.s)};
}

__device__ __forceinline__ online_pair warp_merge(online_pair p) {
  for (int d = 16; d > 0; d >>= 1) {
    const online_pair other{__shfl_down_sync(0xffffffffu, p.m, d),
                            __shfl_down_sync(0xffffffffu, p.s, d)};
    p = merge_pairs(p, other);
  }
  return p;
}

template <class T, int BLOCK>
__global__ void __launch_bounds__(BLOCK)
    softmax_reg_kernel(const T* __restrict__ in, T* __restrict__ out, int cols) {
  __shared__ float sh_m[BLOCK / 32];
  __shared__ float sh_s[BLOCK / 32];
  const long long row_offset = static_cast<long long>(cols) * static_cast<long long>(blockIdx.x);
  in += row_offset;
  out += row_offset;
  const int t = static_cast<int>(threadIdx.x);

  float v[kSlots];
  float m = -INFINITY;
#pragma unroll
  for (int i = 0; i < kSlots; ++i) {
    const int c = t + i * BLOCK;
    if (c < cols) {
      v[i] = to_float(load_readonly(in + c));
      m = fmaxf(m, v[i]);
    }
  }
  const float row_max = block_max<BLOCK>(m, sh_m);

  float s = 0.0f;
#pragma unroll
  for (int i = 0; i < kSlots; ++i) {
    if (t + i * BLOCK < cols) {
      v[i] = fast_exp(v[i] - row_max);
      s = s + v[i];
    }
  }
  const float inv = 1.0f / block_sum<BLOCK>(s, sh_s);

#pragma unroll
  for (int i = 0; i < kSlots; ++i) {
    const int c = t + i * BLOCK;
    if (c < cols) out[c] = from_float<T>(inv * v[i]);
  }
}

// One column folded into a thread's running pair. Adding 1 rather than restarting at 1 when the first
// value above -inf arrives keeps a NaN summed from earlier columns; a NaN v makes the sum NaN.
__device__ __forceinline__ online_pair online_step(online_pair p, float v) {
  if (v > p.m) {
    p.s = (p.m == -INFINITY) ? p.s + 1.0f : fmaf(p.s, fast_exp(p.m - v), 1.0f);
    p.m = v;
  } else if (!(v == -INFINITY && p.m == -INFINITY)) {
    p.s = p.s + fast_exp(v - p.m);
  }
  return p;
}

// Columns a thread loads before it uses the first of them: the fold of one column branches on the
// previous one, so loading column by column would keep a single load in flight per thread.
constexpr int kOnlineLoadsAhead = 8;

// Calls f(c, value) for the columns c = t, t + BLOCK, ... below n in column order; the loads of a
// whole group land in registers before its first call. Unsigned indices: a step of a group past
// the last column of a row near 2^31 columns stays representable.
template <int BLOCK, class T, class F>
__device__ __forceinline__ void for_each_column(const T* __restrict__ in, unsigned n, unsigned t,
                                                F&& f) {
  constexpr unsigned group = kOnlineLoadsAhead * BLOCK;
  unsigned c = t;
  for (; c + group - BLOCK < n; c += group) {
    float v[kOnlineLoadsAhead];
#pragma unroll
    for (int i = 0; i < kOnlineLoadsAhead; ++i) v[i] = to_float(load_readonly(in + c + i * BLOCK));
#pragma unroll
    for (int i = 0; i < kOnlineLoadsAhead; ++i) f(c + i * BLOCK, v[i]);
  }
  for (; c < n; c += BLOCK) f(c, to_float(load_readonly(in + c)));
}

template <class T, int BLOCK>
__global__ void __launch_bounds__(BLOCK)
    softmax_online_kernel(const T* __restrict__ in, T* __restrict__ out, int cols) {
  __shared__ float sh_m[BLOCK / 32];
  __shared__ float sh_s[BLOCK / 32];
  constexpr int warps = BLOCK / 32;
  const long long row_offset = static_cast<long long>(cols) * static_cast<long long>(blockIdx.x);
  in += row_offset;
  out += row_offset;
  const int t = static_cast<int>(threadIdx.x);
  const int lane = t & 31;
  const int warp = t >> 5;
  const unsigned n = static_cast<unsigned>(cols);  // cols > 0

  online_pair p{-INFINITY, 0.0f};
  for_each_column<BLOCK>(in, n, static_cast<unsigned>(t),
                         [&](unsigned, float v) { p = online_step(p, v); });

  p = warp_merge(p);
  if (lane == 0) {
    sh_m[warp] = p.m;
    sh_s[warp] = p.s;
  }
  __syncthreads();
  if (warp == 0) {
    online_pair q = lane < warps ? online_pair{sh_m[lane], sh_s[lane]} : online_pair{-INFINITY, 0.0f};
    q = warp_merge(q);
    if (lane == 0) {
      sh_m[0] = q.m;
      sh_s[0] = q.s;
    }
  }
  __syncthreads();
  const float inv = 1.0f / sh_s[0];
  const float row_max = sh_m[0];

  // Each column is read by the thread that then overwrites it, so out may be in.
  for_each_column<BLOCK>(in, n, static_cast<unsigned>(t), [&](unsigned c, float v) {
    out[c] = from_float<T>(inv * fast_exp(v - row_max));
  });
}

template <class T, int BLOCK>
void launch_instance(const T* in, T* out, int rows, int cols, cudaStream_t stream) {
  const dim3 grid(static_cast<unsigned int>(rows));
  if (cols > kSoftmaxRegisterMaxCols) {
    launch_kernel<&softmax_online_kernel<T, BLOCK>>(grid, BLOCK, 0, stream, in, out, cols);
  } else {
    launch_kernel<&softmax_reg_kernel<T, BLOCK>>(grid, BLOCK, 0, stream, in, out, cols);
  }
}

template <class T>
void dispatch(const T* in, T* out, int rows, int cols, int block, cudaStream_t stream) {
  with_row_block(block,
                 [&](auto b) { launch_instance<T, decltype(b)::value>(in, out, rows, cols, stream); });
  check_launch("softmax kernel launch");
}

template <class T>
void launch(const char* key, const T* in, T* out, int rows, int cols, cudaStream_t stream) {
  // The register kernel is only timed with blocks whose 32 slots cover the row.
  const bool registers = cols <= kSoftmaxRegisterMaxCols;
  const int lo = registers ? (cols + 31) / 32 : 1;
  const int hi = registers ? 512 : 1024;
  launch_tuned_rows(key, rows, cols, lo, hi, stream,
                    [&](int block) { dispatch(in, out, rows, cols, block, stream); });
}

}  // namespace

void dispatch_softmax(const float* in, float* out, int rows, int cols, int block,
                      cudaStream_t stream) {
  dispatch(in, out, rows, cols, block, stream);
}

void dispatch_softmax_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int rows, int cols,
                           int block, cudaStream_t stream) {
  dispatch(in, out, rows, cols, block, stream);
}

void launch_softmax(const float* in, float* out, int rows, int cols, cudaStream_t stream) {
  launch("softmax:f32", in, out, rows, cols, stream);
}

void launch_softmax_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int rows, int cols,
                         cudaStream_t stream) {
  launch("softmax:bf16", in, out, rows, cols, stream);
}

}  // namespace quandrel
