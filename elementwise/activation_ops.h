// Per-element arithmetic of the activations and binary operations. Every kernel instance of a
// functor (scalar, float4, four- and eight-wide bfloat16) calls the same operator, so the access
// width never changes a result. The math functions are the accurate single-precision ones; every
// product and sum is rounded on its own except the one fused multiply-add of the tanh-GELU cubic.
#pragma once

#include <cmath>

#include "frame/platform.h"

namespace quandrel {

// sqrt(2), sqrt(2/pi) and the cubic coefficient of tanh-GELU, as the float32 values nearest to them.
constexpr float kSqrt2 = 1.41421354f;           // 0x3FB504F3
constexpr float kSqrt2OverPi = 0.797884583f;    // 0x3F4C422A
constexpr float kGeluCubic = 0.044715f;         // 0x3D372713

struct SiluOp {
  __device__ __forceinline__ float operator()(float x) const {
    const float e = expf(-x);
    const float d = e + 1.0f;
    return x / d;
  }
};

struct GeluOp {
  __device__ __forceinline__ float operator()(float x) const {
    const float u = x / kSqrt2;  // a true division, not a product with 1/sqrt(2)
    const float h = x * 0.5f;
    return h * (erff(u) + 1.0f);
  }
};

struct GeluTanhOp {
  __device__ __forceinline__ float operator()(float x) const {
    const float c = x * (x * kGeluCubic);
    const float u = fmaf(x, c, x);
    const float v = u * kSqrt2OverPi;
    const float h = x * 0.5f;
    return h * (tanhf(v) + 1.0f);
  }
};

struct ReluOp {
  // The float maximum returns the non-NaN operand, so NaN becomes +0.
  __device__ __forceinline__ float operator()(float x) const { return fmaxf(x, 0.0f); }
};

struct TanhOp {
  __device__ __forceinline__ float operator()(float x) const { return tanhf(x); }
};

struct SigmoidOp {
  __device__ __forceinline__ float operator()(float x) const {
    const float e = expf(-x);
    const float d = e + 1.0f;
    return 1.0f / d;
  }
};

struct TemperatureOp {
  float inv_t;
  __device__ __forceinline__ float operator()(float x) const { return inv_t * x; }
};

struct AddOp {
  __device__ __forceinline__ float operator()(float a, float b) const { return a + b; }
};

struct MulOp {
  __device__ __forceinline__ float operator()(float a, float b) const { return a * b; }
};

struct SwigluOp {
  // a is the gate, b the up projection.
  __device__ __forceinline__ float operator()(float a, float b) const { return b * SiluOp{}(a); }
};

}  // namespace quandrel
