// The rounding rules that the CPU reference and the GPU kernels share, so both flavours produce the
// same scale and the same int8 values bit for bit.
#pragma once

#include <cstdint>

#include "frame/platform.h"

namespace quandrel {

inline __host__ __device__ float absmax_to_scale(float absmax) {
  return absmax > 0.0f ? absmax / 127.0f : 1.0f;
}

// The value that is rounded to an int8. For an absmax below about 3.7e-37 the float32 inverse of the
// scale overflows to infinity, which would saturate every non-zero element and turn zeros into NaN;
// such inputs are instead divided by their absmax, which keeps |v| <= 127 exactly. Every input whose
// inverse scale is finite takes the single multiplication.
inline __host__ __device__ float quantization_operand(float x, float inv_scale, float absmax) {
  if (inv_scale > 3.40282347e+38f) return x / absmax * 127.0f;
  return x * inv_scale;
}

// Round to nearest even, clamp to [-127, 127]; min and max return the other operand for NaN, so a NaN
// operand becomes 127.
inline __host__ __device__ std::int8_t round_to_int8(float v) {
  const float r = fmaxf(-127.0f, fminf(127.0f, rintf(v)));
  return static_cast<std::int8_t>(static_cast<int>(r));
}

}  // namespace quandrel
