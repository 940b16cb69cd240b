// The arithmetic of the logit penalties, shared by the CPU references and the kernels so that every
// flavour rounds the same way: float32 throughout, IEEE division, each product rounded on its own.
#pragma once

#include <cstdint>

#include "frame/platform.h"

namespace quandrel {

// A positive logit is divided by the factor, any other multiplied by it. A zero logit stays as it is:
// with an infinite factor the product would be 0 x inf = NaN, while every finite factor leaves a
// zero unchanged anyway.
__host__ __device__ __forceinline__ float apply_penalty_factor(float x, float factor) {
  if (x > 0.0f) return x / factor;
  if (x == 0.0f) return x;
  return x * factor;
}

// The penalties of a logit whose id occurs `count` >= 1 times. Each step runs only when its scalar
// is not the neutral value (NaN counts as different); the frequency term is the float32 product
// count x frequency, subtracted as a second rounding.
__host__ __device__ __forceinline__ float penalised_logit(float x, std::int32_t count, float repetition,
                                                          float presence, float frequency) {
  if (repetition != 1.0f) x = apply_penalty_factor(x, repetition);
  if (presence != 0.0f) x = x - presence;
  if (frequency != 0.0f) {
    const float term = static_cast<float>(count) * frequency;
    x = x - term;
  }
  return x;
}

}  // namespace quandrel
