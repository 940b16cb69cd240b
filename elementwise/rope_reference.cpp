#include <cmath>
#include <stdexcept>

#include "elementwise/rope.h"

namespace quandrel {
namespace {

// Rotates every pair of x in double; positions are summed in 64 bits, so the last rows of a large
// offset do not wrap. `second` is the distance from a pair's first element to its
// second, `stride` the step between the first elements of consecutive pairs.
std::vector<float> rotate(const std::vector<float>& x, int seq, int dim, float theta, int pos_offset,
                          int stride, int second) {
  std::vector<float> out(x.size(), 0.0f);
  const int half = dim / 2;
  for (int s = 0; s < seq; ++s) {
    for (int p = 0; p < half; ++p) {
      const double angle =
          std::pow(static_cast<double>(theta), (static_cast<double>(p) * -2.0) / dim) *
          static_cast<double>(static_cast<long long>(s) + pos_offset);
      const double c = std::cos(angle);
      const double sn = std::sin(angle);
      const std::size_t i0 = static_cast<std::size_t>(s) * dim + static_cast<std::size_t>(p) * stride;
      const std::size_t i1 = i0 + second;
      const double x0 = x[i0];
      const double x1 = x[i1];
      out[i0] = static_cast<float>(x0 * c - x1 * sn);
      out[i1] = static_cast<float>(x1 * c + x0 * sn);
    }
  }
  return out;
}

}  // namespace

void check_rope_args(const std::vector<float>& q, const std::vector<float>* k, int seq, int dim,
                     int pos_offset) {
  if (seq < 0 || dim <= 0) throw std::invalid_argument("seq must be >= 0 and dim must be > 0");
  if (dim % 2 != 0) throw std::invalid_argument("dim must be even (RoPE pairs elements)");
  if (pos_offset < 0) throw std::invalid_argument("pos_offset must be >= 0");
  if (static_cast<long long>(seq) * dim != static_cast<long long>(q.size()))
    throw std::invalid_argument("q.size() must equal seq * dim");
  if (k != nullptr && k->size() != q.size())
    throw std::invalid_argument("k.size() must equal q.size()");
}

std::vector<float> rope_rotate_reference(const std::vector<float>& x, int seq, int dim, float theta,
                                         int pos_offset) {
  return rotate(x, seq, dim, theta, pos_offset, 2, 1);
}

std::vector<float> rope_neox_rotate_reference(const std::vector<float>& x, int seq, int dim,
                                              float theta, int pos_offset) {
  return rotate(x, seq, dim, theta, pos_offset, 1, dim / 2);
}

namespace {

using rotate_fn = std::vector<float> (*)(const std::vector<float>&, int, int, float, int);

// Both layouts check the same arguments and rotate k (when given) before q.
rope_result rotate_q_and_k(const std::vector<float>& q, const std::vector<float>* k, int seq, int dim,
                           float theta, int pos_offset, rotate_fn rotate_rows) {
  check_rope_args(q, k, seq, dim, pos_offset);
  rope_result result;
  if (k != nullptr) result.k = rotate_rows(*k, seq, dim, theta, pos_offset);
  result.q = rotate_rows(q, seq, dim, theta, pos_offset);
  return result;
}

}  // namespace

rope_result rope_reference(const std::vector<float>& q, const std::vector<float>* k, int seq,
                           int dim, float theta, int pos_offset) {
  return rotate_q_and_k(q, k, seq, dim, theta, pos_offset, rope_rotate_reference);
}

rope_result rope_neox_reference(const std::vector<float>& q, const std::vector<float>* k, int seq,
                                int dim, float theta, int pos_offset) {
  return rotate_q_and_k(q, k, seq, dim, theta, pos_offset, rope_neox_rotate_reference);
}

}  // namespace quandrel
