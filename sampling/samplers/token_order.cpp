#include "sampling/samplers/token_order.h"

#include <array>
#include <utility>

namespace quandrel {
namespace {

constexpr int digit_bits = 11;
constexpr std::uint32_t digit_mask = (1u << digit_bits) - 1;

}  // namespace

// A stable least-significant-digit radix sort of the high halves of the ranks (negated, so that
// ascending means first), starting from index order: equal values keep their ascending indices,
// which is the low half of the rank. Three passes over 11-bit digits, O(n); each scaled value is
// computed once, and a pass whose digit is the same for every entry is skipped.
std::vector<std::uint32_t> order_tokens(const float* logits, std::size_t n, float scale) {
  std::vector<std::uint32_t> keys(n);
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = ~static_cast<std::uint32_t>(
        token_rank(scale * logits[i], static_cast<std::uint32_t>(i)) >> 32);
    order[i] = static_cast<std::uint32_t>(i);
  }
  std::vector<std::uint32_t> keys_out(n);
  std::vector<std::uint32_t> order_out(n);
  for (int shift = 0; shift < 32; shift += digit_bits) {
    std::array<std::size_t, digit_mask + 1> start{};
    for (const std::uint32_t k : keys) ++start[(k >> shift) & digit_mask];
    if (n == 0 || start[(keys[0] >> shift) & digit_mask] == n) continue;
    std::size_t sum = 0;
    for (std::size_t& s : start) sum += std::exchange(s, sum);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t to = start[(keys[i] >> shift) & digit_mask]++;
      keys_out[to] = keys[i];
      order_out[to] = order[i];
    }
    keys.swap(keys_out);
    order.swap(order_out);
  }
  return order;
}

}  // namespace quandrel
