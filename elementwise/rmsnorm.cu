// RMSNorm kernels. One block per row: a first pass sums v*v (v = x + residual) with fma, the
// two-level block sum gives every thread the row total, and a second pass re-reads the row through
// the read-only cache instead of keeping it in registers or shared memory, so any row length fits
// and the only shared memory is one float per warp. Each output element is written by the thread
// that read the same column in the second pass, so out may equal x once the block size is known.
#include "elementwise/rmsnorm.h"
#include "elementwise/row_blocks.h"
#include "frame/errors.h"
#include "frame/reduce.h"
#include "frame/vector_io.h"

namespace quandrel {
namespace {

template <class T>
__device__ __forceinline__ float residual_sum(const T* __restrict__ x, const T* __restrict__ residual,
                                              int c) {
  const float r = residual != nullptr ? to_float(load_readonly(residual + c)) : 0.0f;
  return to_float(load_readonly(x + c)) + r;
}

template <class T, int BLOCK>
__global__ void __launch_bounds__(BLOCK)
    rmsnorm_kernel(const T* __restrict__ x, const T* __restrict__ residual,
                   const float* __restrict__ weight, T* __restrict__ out, int cols, float eps) {
  __shared__ float shared[BLOCK / 32];
  const long long row_offset = static_cast<long long>(cols) * static_cast<long long>(blockIdx.x);
  x += row_offset;
  out += row_offset;
  if (residual != nullptr) residual += row_offset;
  const int t = static_cast<int>(threadIdx.x);

  float acc = 0.0f;
  for (int c = t; c < cols; c += BLOCK) {
    const float v = residual_sum(x, residual, c);
    acc = fmaf(v, v, acc);
  }
  const float mean = block_sum<BLOCK>(acc, shared) / static_cast<float>(cols);
  const float inv = rsqrtf(mean + eps);

  for (int c = t; c < cols; c += BLOCK) {
    const float v = residual_sum(x, residual, c);
    out[c] = from_float<T>(load_readonly(weight + c) * (inv * v));
  }
}

template <class T>
void dispatch(const T* x, const T* residual, const float* weight, T* out, int rows, int cols,
              float eps, int block, cudaStream_t stream) {
  const dim3 grid(static_cast<unsigned int>(rows));
  with_row_block(block, [&](auto b) {
    constexpr int kBlock = decltype(b)::value;
    launch_kernel<&rmsnorm_kernel<T, kBlock>>(grid, kBlock, 0, stream, x, residual, weight, out,
                                              cols, eps);
  });
  check_launch("rmsnorm kernel launch");
}

template <class T>
void launch(const char* key, const T* x, const float* weight, const T* residual, T* out, int rows,
            int cols, float eps, cudaStream_t stream) {
  launch_tuned_rows(key, rows, cols, 1, 1024, stream, [&](int block) {
    dispatch(x, residual, weight, out, rows, cols, eps, block, stream);
  });
}

}  // namespace

void dispatch_rmsnorm(const float* x, const float* residual, const float* weight, float* out,
                      int rows, int cols, float eps, int block, cudaStream_t stream) {
  dispatch(x, residual, weight, out, rows, cols, eps, block, stream);
}

void dispatch_rmsnorm_bf16(const __nv_bfloat16* x, const __nv_bfloat16* residual,
                           const float* weight, __nv_bfloat16* out, int rows, int cols, float eps,
                           int block, cudaStream_t stream) {
  dispatch(x, residual, weight, out, rows, cols, eps, block, stream);
}

void launch_rmsnorm(const float* x, const float* weight, const float* residual, float* out, int rows,
                    int cols, float eps, cudaStream_t stream) {
  launch("rmsnorm:f32", x, weight, residual, out, rows, cols, eps, stream);
}

void launch_rmsnorm_bf16(const __nv_bfloat16* x, const float* weight,
                         const __nv_bfloat16* residual, __nv_bfloat16* out, int rows, int cols,
                         float eps, cudaStream_t stream) {
  launch("rmsnorm:bf16", x, weight, residual, out, rows, cols, eps, stream);
}

}  // namespace quandrel
