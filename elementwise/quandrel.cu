// The affine map y = a*x + b, one element per thread with a single fused multiply-add. y is only
// written: this is a map into y, not an accumulation.
#include "elementwise/elementwise.h"
#include "elementwise/vector_plan.h"
#include "frame/errors.h"

namespace quandrel {
namespace {

__global__ void __launch_bounds__(kElementwiseThreads)
    axpy_kernel(const float* __restrict__ x, float* __restrict__ y, float a, float b, long long n) {
  const long long i = static_cast<long long>(blockIdx.x) * static_cast<long long>(blockDim.x) +
                      static_cast<long long>(threadIdx.x);
  if (i >= n) return;
  y[i] = fmaf(x[i], a, b);
}

}  // namespace

void launch_axpy(const float* x, float* y, long long n, float a, float b, cudaStream_t stream) {
  if (n <= 0) return;
  check_element_count(n);
  launch_kernel<&axpy_kernel>(blocks_for(n), kElementwiseThreads, 0, stream, x, y, a, b, n);
  check_launch("axpy kernel launch");
}

}  // namespace quandrel
