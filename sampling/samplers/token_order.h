// The order of every CPU reference sampler: larger scaled logit first, lower index first among
// equal scaled logits (-0 equals +0). NaN, which compares equal to nothing, is given a place of its
// own so that the order stays a total order that any comparison sort may use: a sign-clear NaN
// above +inf, a sign-set NaN below -inf, as in the selection key of the GPU samplers.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace quandrel {

// Unsigned rank of (scaled value, index); a larger rank comes first. The high half orders the
// value, the low half (~index) puts the lower index first among equal values.
inline std::uint64_t token_rank(float s, std::uint32_t index) {
  if (s == 0.0f) s = 0.0f;  // -0 ranks with +0
  std::uint32_t bits;
  std::memcpy(&bits, &s, sizeof bits);
  const std::uint32_t code = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
  return (static_cast<std::uint64_t>(code) << 32) | static_cast<std::uint64_t>(~index);
}

// token_order(a, b): token a comes before token b, with s = scale x logit (one float32 product).
struct token_order {
  const float* logits;
  float scale;
  bool operator()(std::uint32_t a, std::uint32_t b) const {
    return token_rank(scale * logits[a], a) > token_rank(scale * logits[b], b);
  }
};

// The indices 0 .. n-1 sorted by token_order, in O(n log n).
std::vector<std::uint32_t> order_tokens(const float* logits, std::size_t n, float scale);

}  // namespace quandrel
