#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "elementwise/softmax.h"

namespace quandrel {

std::vector<float> softmax_reference(const std::vector<float>& x, int rows, int cols) {
  if (rows < 0 || cols <= 0) throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
  if (static_cast<std::int64_t>(rows) * cols != static_cast<std::int64_t>(x.size()))
    throw std::invalid_argument("x.size() must equal rows * cols");

  std::vector<float> out(x.size(), 0.0f);
  for (int r = 0; r < rows; ++r) {
    const float* row = x.data() + static_cast<std::size_t>(r) * cols;
    float* dst = out.data() + static_cast<std::size_t>(r) * cols;
    float m = -std::numeric_limits<float>::infinity();
    for (int c = 0; c < cols; ++c)
      if (row[c] > m) m = row[c];  // a NaN never becomes the maximum
    float sum = 0.0f;
    for (int c = 0; c < cols; ++c) sum = sum + std::exp(row[c] - m);
    const float inv = 1.0f / sum;
    for (int c = 0; c < cols; ++c) dst[c] = std::exp(row[c] - m) * inv;
  }
  return out;
}

}  // namespace quandrel
