// CPU references of the int8 product: exact integer dot products that wrap modulo 2^32 like the
// GPU's int32 accumulators, then one float32 multiplication by the scale product.
#include <stdexcept>

#include "int8/qgemm.h"

namespace quandrel {
namespace {

void check_reference_operands(const std::vector<std::int8_t>& a, const std::vector<std::int8_t>& b, int m,
                              int n, int k) {
  check_qgemm_dims(m, n, k);
  if (a.size() < static_cast<std::size_t>(m) * static_cast<std::size_t>(k) ||
      b.size() < static_cast<std::size_t>(n) * static_cast<std::size_t>(k)) {
    throw std::invalid_argument("qgemm operand size mismatch");
  }
}

std::int32_t wrapped_dot(const std::int8_t* a, const std::int8_t* b, int k) {
  std::uint32_t acc = 0;
  for (int p = 0; p < k; ++p) acc += static_cast<std::uint32_t>(std::int32_t{a[p]} * std::int32_t{b[p]});
  return static_cast<std::int32_t>(acc);
}

// `column_scale(j)` multiplies float32(acc) of output column j.
template <class ColumnScale>
std::vector<float> wrapped_product(const std::vector<std::int8_t>& a, const std::vector<std::int8_t>& b,
                                   int m, int n, int k, ColumnScale column_scale) {
  std::vector<float> y(static_cast<std::size_t>(m) * static_cast<std::size_t>(n), 0.0f);
  for (int i = 0; i < m; ++i) {
    const std::int8_t* row = a.data() + static_cast<std::size_t>(i) * k;
    for (int j = 0; j < n; ++j) {
      const std::int32_t acc = wrapped_dot(row, b.data() + static_cast<std::size_t>(j) * k, k);
      y[static_cast<std::size_t>(i) * n + j] = column_scale(j) * static_cast<float>(acc);
    }
  }
  return y;
}

}  // namespace

bool qgemm_work_exceeds_limit(std::int64_t m, std::int64_t n, std::int64_t k) {
  if (m == 0 || n == 0 || k == 0) return false;
  if ((m < 0) != (n < 0) != (k < 0)) return false;  // negative product
  const std::uint64_t limit = static_cast<std::uint64_t>(kQgemmMaxWork);
  const auto magnitude = [](std::int64_t v) {
    return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  };
  const std::uint64_t um = magnitude(m), un = magnitude(n), uk = magnitude(k);
  if (um > limit / un) return true;
  return uk > limit / (um * un);
}

void check_qgemm_dims(int m, int n, int k) {
  if (m < 0 || n < 0 || k < 0) throw std::invalid_argument("m, n, k must be >= 0");
  if (qgemm_work_exceeds_limit(m, n, k)) throw std::invalid_argument("qgemm operands too large");
}

std::vector<float> qgemm_reference(const std::vector<std::int8_t>& a, const std::vector<std::int8_t>& b,
                                   int m, int n, int k, float sa, float sb) {
  check_reference_operands(a, b, m, n, k);
  const float alpha = sa * sb;
  return wrapped_product(a, b, m, n, k, [alpha](int) { return alpha; });
}

std::vector<float> qgemm_perchannel_reference(const std::vector<std::int8_t>& a,
                                              const std::vector<std::int8_t>& b,
                                              const std::vector<float>& sb, int m, int n, int k, float sa) {
  check_reference_operands(a, b, m, n, k);
  if (sb.size() != static_cast<std::size_t>(n)) {
    throw std::invalid_argument("per-channel scale vector must have n entries");
  }
  return wrapped_product(a, b, m, n, k, [&sb, sa](int j) { return sa * sb[static_cast<std::size_t>(j)]; });
}

}  // namespace quandrel
