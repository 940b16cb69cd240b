// The one test of a temperature, shared by the CPU reference, the staged call and the raw launcher.
#pragma once

#include <cmath>
#include <stdexcept>

namespace quandrel {

// The device multiplies by the float32 reciprocal 1/t: a positive t whose reciprocal overflows
// (below about 2.9e-39) would turn a zero logit into NaN there while the CPU's division gives 0, so
// it is refused like t <= 0 and NaN.
inline void check_temperature(float t) {
  if (!(t > 0.0f) || std::isinf(1.0f / t))
    throw std::invalid_argument("temperature must be > 0");
}

}  // namespace quandrel
