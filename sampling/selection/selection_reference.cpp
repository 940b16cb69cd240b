#include "sampling/selection/selection_reference.h"

#include <stdexcept>

namespace quandrel {
namespace {

std::int64_t first_maximum(const float* values, std::int64_t n) {
  std::int64_t best = 0;
  for (std::int64_t j = 1; j < n; ++j) {
    if (values[j] > values[best]) best = j;
  }
  return best;
}

}  // namespace

std::int64_t argmax_reference(const std::vector<float>& values) {
  if (values.empty()) throw std::invalid_argument("argmax of empty vector");
  return first_maximum(values.data(), static_cast<std::int64_t>(values.size()));
}

std::vector<std::int64_t> argmax_batched_reference(const std::vector<float>& values,
                                                   std::int32_t rows, std::int32_t n) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (n <= 0) throw std::invalid_argument("argmax of empty vector");
  if (values.size() < static_cast<std::size_t>(rows) * static_cast<std::size_t>(n)) {
    throw std::invalid_argument("x size must be at least rows * n");
  }
  std::vector<std::int64_t> out(static_cast<std::size_t>(rows));
  for (std::int32_t r = 0; r < rows; ++r) {
    out[static_cast<std::size_t>(r)] =
        first_maximum(values.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(n), n);
  }
  return out;
}

selection_record topk_reference(const std::vector<float>& values, std::int32_t k) {
  if (k < 0) throw std::invalid_argument("k must be >= 0");
  const std::size_t n = values.size();
  if (static_cast<std::size_t>(k) > n) throw std::invalid_argument("k must not exceed x.size()");
  std::vector<char> taken(n, 0);
  selection_record out;
  out.values.reserve(static_cast<std::size_t>(k));
  out.indices.reserve(static_cast<std::size_t>(k));
  for (std::int32_t round = 0; round < k; ++round) {
    std::size_t pos = n;
    for (std::size_t j = 0; j < n; ++j) {
      if (taken[j]) continue;
      if (pos == n || values[j] > values[pos]) pos = j;
    }
    taken[pos] = 1;
    out.values.push_back(values[pos]);
    out.indices.push_back(static_cast<std::int64_t>(pos));
  }
  return out;
}

selection_record topp_reference(const std::vector<float>& values, float p) {
  if (!(p > 0.0f && p <= 1.0f)) throw std::invalid_argument("p must be in (0, 1]");
  selection_record out = topk_reference(values, static_cast<std::int32_t>(values.size()));
  float sum = 0.0f;
  std::size_t kept = out.values.size();
  for (std::size_t j = 0; j < out.values.size(); ++j) {
    sum += out.values[j];
    if (sum >= p) {
      kept = j + 1;
      break;
    }
  }
  out.values.resize(kept);
  out.indices.resize(kept);
  return out;
}

}  // namespace quandrel
