// Activation and binary elementwise kernels. One element or one vector per thread, no shared memory:
// the work is bound by memory bandwidth, so the launchers pick 16-byte accesses whenever every
// pointer and the count allow, 8-byte accesses for four bfloat16, and the scalar kernel for the rest.
#include "elementwise/activation_ops.h"
#include "elementwise/elementwise.h"
#include "elementwise/vector_plan.h"
#include "frame/errors.h"
#include "frame/vector_io.h"

namespace quandrel {
namespace {

__device__ __forceinline__ long long element_index() {
  return static_cast<long long>(blockIdx.x) * static_cast<long long>(blockDim.x) +
         static_cast<long long>(threadIdx.x);
}

template <class T, class Op>
__global__ void __launch_bounds__(kElementwiseThreads)
    unary_f1_kernel(const T* __restrict__ in, T* __restrict__ out, long long n, Op op) {
  const long long i = element_index();
  if (i >= n) return;
  out[i] = from_float<T>(op(to_float(load_readonly(in + i))));
}

template <class Op>
__global__ void __launch_bounds__(kElementwiseThreads)
    unary_f4_kernel(const float4* __restrict__ in, float4* __restrict__ out, long long n, Op op) {
  const long long i = element_index();
  if (i >= n) return;
  const float4 v = load_readonly(in + i);
  out[i] = make_float4(op(v.x), op(v.y), op(v.z), op(v.w));
}

template <class Op>
__global__ void __launch_bounds__(kElementwiseThreads)
    unary_b16x4_kernel(const ushort4* __restrict__ in, ushort4* __restrict__ out, long long n,
                       Op op) {
  const long long i = element_index();
  if (i >= n) return;
  float f[4];
  unpack_bf16x4(load_readonly(in + i), f);
#pragma unroll
  for (int j = 0; j < 4; ++j) f[j] = op(f[j]);
  out[i] = pack_bf16x4(f);
}

template <class Op>
__global__ void __launch_bounds__(kElementwiseThreads)
    unary_b16x8_kernel(const uint4* __restrict__ in, uint4* __restrict__ out, long long n, Op op) {
  const long long i = element_index();
  if (i >= n) return;
  float f[8];
  unpack_bf16x8(load_readonly(in + i), f);
#pragma unroll
  for (int j = 0; j < 8; ++j) f[j] = op(f[j]);
  out[i] = pack_bf16x8(f);
}

template <class T, class Op>
__global__ void __launch_bounds__(kElementwiseThreads)
    binary_f1_kernel(const T* __restrict__ a, const T* __restrict__ b, T* __restrict__ out,
                     long long n, Op op) {
  const long long i = element_index();
  if (i >= n) return;
  out[i] = from_float<T>(op(to_float(load_readonly(a + i)), to_float(load_readonly(b + i))));
}

template <class Op>
__global__ void __launch_bounds__(kElementwiseThreads)
    binary_f4_kernel(const float4* __restrict__ a, const float4* __restrict__ b,
                     float4* __restrict__ out, long long n, Op op) {
  const long long i = element_index();
  if (i >= n) return;
  const float4 u = load_readonly(a + i);
  const float4 v = load_readonly(b + i);
  out[i] = make_float4(op(u.x, v.x), op(u.y, v.y), op(u.z, v.z), op(u.w, v.w));
}

template <class Op>
__global__ void __launch_bounds__(kElementwiseThreads)
    binary_b16x4_kernel(const ushort4* __restrict__ a, const ushort4* __restrict__ b,
                        ushort4* __restrict__ out, long long n, Op op) {
  const long long i = element_index();
  if (i >= n) return;
  float u[4], v[4];
  unpack_bf16x4(load_readonly(a + i), u);
  unpack_bf16x4(load_readonly(b + i), v);
#pragma unroll
  for (int j = 0; j < 4; ++j) u[j] = op(u[j], v[j]);
  out[i] = pack_bf16x4(u);
}

template <class Op>
__global__ void __launch_bounds__(kElementwiseThreads)
    binary_b16x8_kernel(const uint4* __restrict__ a, const uint4* __restrict__ b,
                        uint4* __restrict__ out, long long n, Op op) {
  const long long i = element_index();
  if (i >= n) return;
  float u[8], v[8];
  unpack_bf16x8(load_readonly(a + i), u);
  unpack_bf16x8(load_readonly(b + i), v);
#pragma unroll
  for (int j = 0; j < 8; ++j) u[j] = op(u[j], v[j]);
  out[i] = pack_bf16x8(u);
}

constexpr const char* kLaunchLabel = "elementwise kernel launch";
constexpr const char* kLaunchLabelBf16 = "elementwise bf16 kernel launch";

template <class Op>
void launch_unary_f32(const float* in, float* out, long long n, Op op, cudaStream_t stream) {
  if (n <= 0) return;
  check_element_count(n);
  const vector_plan plan = plan_f32(all_aligned<16>(in, out), n);
  if (plan.width == 4) {
    launch_kernel<&unary_f4_kernel<Op>>(blocks_for(plan.vectors), kElementwiseThreads, 0, stream,
                                        reinterpret_cast<const float4*>(in),
                                        reinterpret_cast<float4*>(out), plan.vectors, op);
  }
  if (plan.tail > 0) {
    const long long done = plan.width * plan.vectors;
    launch_kernel<&unary_f1_kernel<float, Op>>(blocks_for(plan.tail), kElementwiseThreads, 0,
                                               stream, in + done, out + done, plan.tail, op);
  }
  check_launch(kLaunchLabel);
}

template <class Op>
void launch_binary_f32(const float* a, const float* b, float* out, long long n, Op op,
                       cudaStream_t stream) {
  if (n <= 0) return;
  check_element_count(n);
  const vector_plan plan = plan_f32(all_aligned<16>(a, b, out), n);
  if (plan.width == 4) {
    launch_kernel<&binary_f4_kernel<Op>>(blocks_for(plan.vectors), kElementwiseThreads, 0, stream,
                                         reinterpret_cast<const float4*>(a),
                                         reinterpret_cast<const float4*>(b),
                                         reinterpret_cast<float4*>(out), plan.vectors, op);
  }
  if (plan.tail > 0) {
    const long long done = plan.width * plan.vectors;
    launch_kernel<&binary_f1_kernel<float, Op>>(blocks_for(plan.tail), kElementwiseThreads, 0,
                                                stream, a + done, b + done, out + done, plan.tail,
                                                op);
  }
  check_launch(kLaunchLabel);
}

template <class Op>
void launch_unary_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, Op op,
                       cudaStream_t stream) {
  if (n <= 0) return;
  check_element_count(n);
  const vector_plan plan = plan_bf16(all_aligned<16>(in, out), all_aligned<8>(in, out), n);
  if (plan.width == 8) {
    launch_kernel<&unary_b16x8_kernel<Op>>(blocks_for(plan.vectors), kElementwiseThreads, 0,
                                           stream, reinterpret_cast<const uint4*>(in),
                                           reinterpret_cast<uint4*>(out), plan.vectors, op);
  } else if (plan.width == 4) {
    launch_kernel<&unary_b16x4_kernel<Op>>(blocks_for(plan.vectors), kElementwiseThreads, 0,
                                           stream, reinterpret_cast<const ushort4*>(in),
                                           reinterpret_cast<ushort4*>(out), plan.vectors, op);
  }
  if (plan.tail > 0) {
    const long long done = plan.width * plan.vectors;
    launch_kernel<&unary_f1_kernel<__nv_bfloat16, Op>>(blocks_for(plan.tail), kElementwiseThreads,
                                                       0, stream, in + done, out + done, plan.tail,
                                                       op);
  }
  check_launch(kLaunchLabelBf16);
}

template <class Op>
void launch_binary_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out,
                        long long n, Op op, cudaStream_t stream) {
  if (n <= 0) return;
  check_element_count(n);
  const vector_plan plan =
      plan_bf16(all_aligned<16>(a, b, out), all_aligned<8>(a, b, out), n);
  if (plan.width == 8) {
    launch_kernel<&binary_b16x8_kernel<Op>>(blocks_for(plan.vectors), kElementwiseThreads, 0,
                                            stream, reinterpret_cast<const uint4*>(a),
                                            reinterpret_cast<const uint4*>(b),
                                            reinterpret_cast<uint4*>(out), plan.vectors, op);
  } else if (plan.width == 4) {
    launch_kernel<&binary_b16x4_kernel<Op>>(blocks_for(plan.vectors), kElementwiseThreads, 0,
                                            stream, reinterpret_cast<const ushort4*>(a),
                                            reinterpret_cast<const ushort4*>(b),
                                            reinterpret_cast<ushort4*>(out), plan.vectors, op);
  }
  if (plan.tail > 0) {
    const long long done = plan.width * plan.vectors;
    launch_kernel<&binary_f1_kernel<__nv_bfloat16, Op>>(blocks_for(plan.tail),
                                                        kElementwiseThreads, 0, stream, a + done,
                                                        b + done, out + done, plan.tail, op);
  }
  check_launch(kLaunchLabelBf16);
}

}  // namespace

void launch_silu(const float* in, float* out, long long n, cudaStream_t stream) {
  launch_unary_f32(in, out, n, SiluOp{}, stream);
}
void launch_gelu(const float* in, float* out, long long n, cudaStream_t stream) {
  launch_unary_f32(in, out, n, GeluOp{}, stream);
}
void launch_gelu_tanh(const float* in, float* out, long long n, cudaStream_t stream) {
  launch_unary_f32(in, out, n, GeluTanhOp{}, stream);
}
void launch_relu(const float* in, float* out, long long n, cudaStream_t stream) {
  launch_unary_f32(in, out, n, ReluOp{}, stream);
}
void launch_tanh(const float* in, float* out, long long n, cudaStream_t stream) {
  launch_unary_f32(in, out, n, TanhOp{}, stream);
}
void launch_sigmoid(const float* in, float* out, long long n, cudaStream_t stream) {
  launch_unary_f32(in, out, n, SigmoidOp{}, stream);
}
void launch_temperature(const float* in, float* out, long long n, float t, cudaStream_t stream) {
  if (n <= 0) return;
  const float inv_t = 1.0f / t;
  launch_unary_f32(in, out, n, TemperatureOp{inv_t}, stream);
}
void launch_add(const float* a, const float* b, float* out, long long n, cudaStream_t stream) {
  launch_binary_f32(a, b, out, n, AddOp{}, stream);
}
void launch_mul(const float* a, const float* b, float* out, long long n, cudaStream_t stream) {
  launch_binary_f32(a, b, out, n, MulOp{}, stream);
}
void launch_swiglu(const float* gate, const float* up, float* out, long long n,
                   cudaStream_t stream) {
  launch_binary_f32(gate, up, out, n, SwigluOp{}, stream);
}

void launch_silu_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                      cudaStream_t stream) {
  launch_unary_bf16(in, out, n, SiluOp{}, stream);
}
void launch_gelu_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                      cudaStream_t stream) {
  launch_unary_bf16(in, out, n, GeluOp{}, stream);
}
void launch_gelu_tanh_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                           cudaStream_t stream) {
  launch_unary_bf16(in, out, n, GeluTanhOp{}, stream);
}
void launch_relu_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                      cudaStream_t stream) {
  launch_unary_bf16(in, out, n, ReluOp{}, stream);
}
void launch_tanh_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                      cudaStream_t stream) {
  launch_unary_bf16(in, out, n, TanhOp{}, stream);
}
void launch_sigmoid_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                         cudaStream_t stream) {
  launch_unary_bf16(in, out, n, SigmoidOp{}, stream);
}
void launch_add_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out,
                     long long n, cudaStream_t stream) {
  launch_binary_bf16(a, b, out, n, AddOp{}, stream);
}
void launch_mul_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out,
                     long long n, cudaStream_t stream) {
  launch_binary_bf16(a, b, out, n, MulOp{}, stream);
}
void launch_swiglu_bf16(const __nv_bfloat16* gate, const __nv_bfloat16* up, __nv_bfloat16* out,
                        long long n, cudaStream_t stream) {
  launch_binary_bf16(gate, up, out, n, SwigluOp{}, stream);
}

}  // namespace quandrel
