// LayerNorm kernels. One block per row; the row is read from global memory in each of three passes
// (sum, squared deviations, output) rather than staged, so any row length fits and only two scalars
// live between passes. The variance is taken from a second pass over x - mean, not from E[x^2] -
// mean^2, which cancels catastrophically for rows with a large mean.
#include "elementwise/layernorm.h"
#include "elementwise/row_blocks.h"
#include "frame/errors.h"
#include "frame/reduce.h"
#include "frame/vector_io.h"

namespace quandrel {
namespace {

template <class T, int BLOCK>
__global__ void __launch_bounds__(BLOCK)
    layernorm_kernel(const T* __restrict__ x, const float* __restrict__ weight,
                     const float* __restrict__ bias, T* __restrict__ out, int cols, float eps) {
  __shared__ float shared[BLOCK / 32];
  const long long row_offset = static_cast<long long>(cols) * static_cast<long long>(blockIdx.x);
  x += row_offset;
  out += row_offset;
  const int t = static_cast<int>(threadIdx.x);

  float acc = 0.0f;
  for (int c = t; c < cols; c += BLOCK) acc = acc + to_float(load_readonly(x + c));
  const float mean = block_sum<BLOCK>(acc, shared) / static_cast<float>(cols);
  __syncthreads();  // every thread has read the mean before the array is reused

  acc = 0.0f;
  for (int c = t; c < cols; c += BLOCK) {
    const float d = to_float(load_readonly(x + c)) - mean;
    acc = fmaf(d, d, acc);
  }
  const float var = block_sum<BLOCK>(acc, shared) / static_cast<float>(cols);
  const float inv = rsqrtf(var + eps);

  for (int c = t; c < cols; c += BLOCK) {
    const float d = to_float(load_readonly(x + c)) - mean;
    out[c] = from_float<T>(fmaf(load_readonly(weight + c), inv * d, load_readonly(bias + c)));
  }
}

template <class T, int BLOCK>
void launch_instance(const T* x, const float* weight, const float* bias, T* out, int rows, int cols,
                     float eps, cudaStream_t stream) {
  launch_kernel<&layernorm_kernel<T, BLOCK>>(dim3(static_cast<unsigned int>(rows)), BLOCK, 0, stream,
                                             x, weight, bias, out, cols, eps);
}

template <class T>
void dispatch(const T* x, const float* weight, const float* bias, T* out, int rows, int cols,
              float eps, int block, cudaStream_t stream) {
  with_row_block(block, [&](auto b) {
    launch_instance<T, decltype(b)::value>(x, weight, bias, out, rows, cols, eps, stream);
  });
  check_launch("layernorm kernel launch");
}

template <class T>
void launch(const char* key, const T* x, const float* weight, const float* bias, T* out, int rows,
            int cols, float eps, cudaStream_t stream) {
  launch_tuned_rows(key, rows, cols, 1, 1024, stream, [&](int block) {
    dispatch(x, weight, bias, out, rows, cols, eps, block, stream);
  });
}

}  // namespace

void dispatch_layernorm(const float* x, const float* weight, const float* bias, float* out, int rows,
                        int cols, float eps, int block, cudaStream_t stream) {
  dispatch(x, weight, bias, out, rows, cols, eps, block, stream);
}

void dispatch_layernorm_bf16(const __nv_bfloat16* x, const float* weight, const float* bias,
                             __nv_bfloat16* out, int rows, int cols, float eps, int block,
                             cudaStream_t stream) {
  dispatch(x, weight, bias, out, rows, cols, eps, block, stream);
}

void launch_layernorm(const float* x, const float* weight, const float* bias, float* out, int rows,
                      int cols, float eps, cudaStream_t stream) {
  launch("layernorm:f32", x, weight, bias, out, rows, cols, eps, stream);
}

void launch_layernorm_bf16(const __nv_bfloat16* x, const float* weight, const float* bias,
                           __nv_bfloat16* out, int rows, int cols, float eps, cudaStream_t stream) {
  launch("layernorm:bf16", x, weight, bias, out, rows, cols, eps, stream);
}

}  // namespace quandrel
