// Host reference of RMSNorm: plain float32 loops in column order, multiply and add rounded
// separately, a correctly rounded square root and division.
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "elementwise/rmsnorm.h"

namespace quandrel {

std::vector<float> rmsnorm_reference(const std::vector<float>& x, const std::vector<float>& weight,
                                     int rows, int cols, float eps,
                                     const std::vector<float>* residual) {
  if (rows < 0 || cols <= 0) throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
  const std::int64_t count = static_cast<std::int64_t>(rows) * cols;
  if (count != static_cast<std::int64_t>(x.size()) ||
      (residual != nullptr && residual->size() != x.size()))
    throw std::invalid_argument("x.size() must equal rows * cols");
  if (weight.size() != static_cast<std::size_t>(cols))
    throw std::invalid_argument("weight.size() must equal cols");

  std::vector<float> out(x.size(), 0.0f);
  const auto value = [&](std::int64_t i) {
    return x[i] + (residual != nullptr ? (*residual)[i] : 0.0f);
  };
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int64_t base = r * cols;
    float acc = 0.0f;
    for (int c = 0; c < cols; ++c) {
      const float v = value(base + c);
      const float square = v * v;
      acc = acc + square;
    }
    const float t = acc / static_cast<float>(cols) + eps;
    const float s = std::sqrt(t);
    const float inv = 1.0f / s;
    for (int c = 0; c < cols; ++c) out[base + c] = (value(base + c) * inv) * weight[c];
  }
  return out;
}

}  // namespace quandrel
