#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "elementwise/layernorm.h"

namespace quandrel {

std::vector<float> layernorm_reference(const std::vector<float>& x, const std::vector<float>& weight,
                                       const std::vector<float>& bias, int rows, int cols,
                                       float eps) {
  if (rows < 0 || cols <= 0) throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
  if (static_cast<std::int64_t>(rows) * cols != static_cast<std::int64_t>(x.size()))
    throw std::invalid_argument("x.size() must equal rows * cols");
  if (weight.size() != static_cast<std::size_t>(cols) || bias.size() != static_cast<std::size_t>(cols))
    throw std::invalid_argument("weight and bias must have length cols");

  std::vector<float> out(x.size(), 0.0f);
  const float n = static_cast<float>(cols);
  for (int r = 0; r < rows; ++r) {
    const float* row = x.data() + static_cast<std::size_t>(r) * cols;
    float* dst = out.data() + static_cast<std::size_t>(r) * cols;
    float sum = 0.0f;
    for (int c = 0; c < cols; ++c) sum = sum + row[c];
    const float mean = sum / n;
    float sq = 0.0f;
    for (int c = 0; c < cols; ++c) {
      const float d = row[c] - mean;
      const float d2 = d * d;
      sq = sq + d2;
    }
    const float t = sq / n + eps;
    const float inv = 1.0f / std::sqrt(t);
    for (int c = 0; c < cols; ++c) {
      const float scaled = (row[c] - mean) * inv;
      const float weighted = scaled * weight[c];
      dst[c] = weighted + bias[c];
    }
  }
  return out;
}

}  // namespace quandrel
