// The one test of a temperature, shared by every flavour of the temperature operation and of the
// samplers: the CPU references, the staged calls, the raw launchers. The Python functions pass the
// float64 value as given; the test is on the float32 value that reaches the device.
#pragma once

#include <cmath>
#include <stdexcept>

namespace quandrel {

// The device multiplies by the float32 reciprocal 1/t: a positive t whose reciprocal overflows
// (below about 2.9e-39, or a float64 that rounds to a float32 zero) would turn a zero logit into NaN
// and every positive one into +inf, so it is refused like t <= 0 and NaN.
inline void check_temperature(double t) {
  if (!(t > 0.0) || std::isinf(1.0f / static_cast<float>(t)))
    throw std::invalid_argument("temperature must be > 0");
}

}  // namespace quandrel
