// Host launchers of the elementwise operations. They choose the widest kernel that every pointer and
// the count allow, run the leftover elements with the scalar kernel, check the launch once and never
// wait for the device. n <= 0 launches nothing. Output may be the same buffer as an input.
#pragma once

#include "frame/platform.h"

namespace quandrel {

// y = fma(x, a, b); y is only written.
void launch_axpy(const float* x, float* y, long long n, float a, float b, cudaStream_t stream);

void launch_silu(const float* in, float* out, long long n, cudaStream_t stream);
void launch_gelu(const float* in, float* out, long long n, cudaStream_t stream);
void launch_gelu_tanh(const float* in, float* out, long long n, cudaStream_t stream);
void launch_relu(const float* in, float* out, long long n, cudaStream_t stream);
void launch_tanh(const float* in, float* out, long long n, cudaStream_t stream);
void launch_sigmoid(const float* in, float* out, long long n, cudaStream_t stream);
// Multiplies by the float32 reciprocal of t; t is not tested here (the callers do).
void launch_temperature(const float* in, float* out, long long n, float t, cudaStream_t stream);
void launch_add(const float* a, const float* b, float* out, long long n, cudaStream_t stream);
void launch_mul(const float* a, const float* b, float* out, long long n, cudaStream_t stream);
void launch_swiglu(const float* gate, const float* up, float* out, long long n, cudaStream_t stream);

void launch_silu_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream);
void launch_gelu_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream);
void launch_gelu_tanh_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                           cudaStream_t stream);
void launch_relu_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream);
void launch_tanh_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream);
void launch_sigmoid_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                         cudaStream_t stream);
void launch_add_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out, long long n,
                     cudaStream_t stream);
void launch_mul_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out, long long n,
                     cudaStream_t stream);
void launch_swiglu_bf16(const __nv_bfloat16* gate, const __nv_bfloat16* up, __nv_bfloat16* out,
                        long long n, cudaStream_t stream);

}  // namespace quandrel
